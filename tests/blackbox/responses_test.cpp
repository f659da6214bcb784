// Whole requests: the device context reads of the lifecycle, and the pages
// that the lifecycle itself answers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

// The logins under which message 67 was read, in order.
std::vector<std::string> version_read_logins(const test_device &dev) {
    std::vector<std::string> logins;
    for (const std::string &line : dev.journal()) {
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        const char *op = json_string_value(json_object_get(j.get(), "op"));
        json_t *args = json_object_get(j.get(), "args");
        if (!op || std::string(op) != "ReadFromDaemon" ||
            json_integer_value(json_array_get(args, 0)) != 67)
            continue;
        const char *login = json_string_value(json_object_get(j.get(), "login"));
        logins.push_back(login ? login : "(none)");
    }
    return logins;
}

// Read once under the identity of the factory check, again under the one in
// force before the reply, and a third time for the language when the request
// brings none.
TEST(DeviceContext, ReadsFollowTheIdentity) {
    struct Case {
        const char *device;
        std::vector<std::string> logins;
    };
    const Case cases[] = {
        {R"({"procedures": {"41": 20}})", {"admin", "admin", "admin"}},
        {R"({"procedures": {"41": 0}})", {"anonymous", "anonymous", "anonymous"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        test_device dev(c.device);
        cgi_result r = dev.run(get_env());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(version_read_logins(dev), c.logins);
    }
}

} // namespace
