// Whole requests through the built handler: the parts of the lifecycle that
// do not depend on one subsystem alone.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

TEST(Lifecycle, IdentityFollowsTheFactoryState) {
    struct Case {
        const char *device;
        std::vector<std::string> auth_logins; // logins set_auth_data is called with, in order
    };
    const Case cases[] = {
        {R"({"procedures": {"41": 20}})", {"admin"}},
        {R"({"procedures": {"41": 0}})", {"admin", "anonymous"}},
        {R"({})", {"admin", "anonymous"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        test_device dev(c.device);
        cgi_result r = dev.run(get_env());
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> logins;
        for (const std::string &line : dev.journal()) {
            json_holder j(json_loads(line.c_str(), 0, nullptr));
            if (std::string(json_string_value(json_object_get(j.get(), "op"))) == "set_auth_data")
                logins.push_back(
                    json_string_value(json_array_get(json_object_get(j.get(), "args"), 0)));
            EXPECT_EQ(line.find("mrkto"), std::string::npos) << "a password reached the journal";
        }
        EXPECT_EQ(logins, c.auth_logins);
    }
}

// SIGTERM to a handler that waits for a lock before it has written anything:
// the notice is the whole reply.
TEST(Lifecycle, SigtermWhileBlockedWritesOnlyTheNotice) {
    test_device dev;
    int fd = open(dev.path("zezez-device.json").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &lk), 0);

    pid_t pid = dev.start(get_env());
    ASSERT_TRUE(wait_until_lock_waiting(pid));
    kill(pid, SIGTERM);
    cgi_result r = dev.finish(pid);
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, "signum: \"SIGTERM\"\n}\n");
}

} // namespace
