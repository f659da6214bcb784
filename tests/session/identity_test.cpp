// The credential check against the daemon and the LAN check.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "daemon/standin_testing.h"
#include "input/params.h"
#include "session/identity.h"
#include "session/store.h"
#include "tests/session/store_fixture.h"

namespace {

// Each test points ZEZEZ_DEVICE at device.json in the private directory. TearDown resets the
// daemon side and removes that file and the journal, so no account, message or log line carries
// into the next test.
class IdentityTest : public store_test {
  protected:
    void SetUp() override {
        store_test::SetUp();
        setenv("ZEZEZ_DEVICE", (dir() + "device.json").c_str(), 1);
    }
    void TearDown() override {
        daemon_standin_reset();
        unsetenv("ZEZEZ_DEVICE");
        unlink((dir() + "device.json").c_str());
        unlink((dir() + "journal.log").c_str());
        store_test::TearDown();
    }
};

// Worked: a record without a login, or with an empty password, gives 0 and no question to the
// daemon. Login "admin" with "pw" matches the account and gives 10, and "bad" gives 255. A planted
// message 187 decides instead: statuses 20 and 3 give 10, while 58 and a null answer give 255.
TEST_F(IdentityTest, VerifyUser) {
    struct Case {
        const char *record;
        const char *answer; // message 187; null: the daemon decides by the identity
        int privilege;
        bool asked;
    };
    const Case cases[] = {
        {"{}", nullptr, 0, false},
        {R"({"login": "admin", "password": ""})", nullptr, 0, false},
        {R"({"password": "pw"})", nullptr, 0, false},
        {R"({"login": "admin", "password": "pw"})", nullptr, 10, true},   // identity matches
        {R"({"login": "admin", "password": "bad"})", nullptr, 255, true}, // 58 from the daemon
        {R"({"login": "admin", "password": "pw"})", R"({"status": 20, "data": null})", 10, true},
        {R"({"login": "admin", "password": "pw"})", R"({"status": 3, "data": null})", 10, true},
        {R"({"login": "admin", "password": "pw"})", R"({"status": 58, "data": null})", 255, true},
        {R"({"login": "admin", "password": "pw"})", "null", 255, true}, // no answer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.record) + " " + (c.answer ? c.answer : "-"));
        // The messages member is added only when a case plants an answer.
        std::string messages =
            c.answer ? std::string(R"(, "messages": {"187": )") + c.answer + "}" : "";
        write_file(
            dir() + "device.json",
            R"({"journal": "journal.log", "accounts": [{"login": "admin", "password": "pw"}])" +
                messages + "}");
        // The journal and the daemon state are cleared for each case, so a ReadFromDaemon line can
        // only come from this case's call.
        unlink((dir() + "journal.log").c_str());
        daemon_standin_reset();
        write_store(std::string(R"({"auth_session": {"s": )") + c.record + "}}");
        // A fresh parameter object holding only session_num "s".
        free_parameters(params);
        params = json_object();
        set_param(params, "session_num", "s");
        session_data s = {0, nullptr, nullptr, nullptr};
        // Reads the record's login and password and hands them to set_auth_data; the test frees
        // its own copies afterwards.
        get_session_date("s", &s);
        set_auth_data(s.login, s.password);
        free(s.login);
        free(s.password);

        EXPECT_EQ(verify_user(), c.privilege);
        EXPECT_EQ(get_privilege(), c.privilege);
        const char *key = get_param(params, "loginmes_key");
        // loginmes_key is "bad_auth" exactly when the result is 255 and absent otherwise.
        EXPECT_STREQ(key, c.privilege == 255 ? "bad_auth" : nullptr);
        std::string journal = read_file(dir() + "journal.log");
        // The journal shows whether the daemon was asked.
        EXPECT_EQ(journal.find("ReadFromDaemon") != std::string::npos, c.asked);
    }
}

// Neither a missing record nor a missing session number reaches the daemon: both give 0.
TEST_F(IdentityTest, VerifyUserWithoutARecord) {
    write_store(R"({"auth_session": {}})");
    set_param(params, "session_num", "s");
    EXPECT_EQ(verify_user(), 0);
    free_parameters(params);
    params = json_object();
    EXPECT_EQ(verify_user(), 0) << "no session number";
}

TEST(CheckFromLan, Rules) {
    const std::string v4 =
        R"({"iface_names": {"br0": {"services": {"br0": {"ip": "192.168.0.1"}}}}})";
    const std::string v6 = R"({"iface_names": {"br0": {"services": {"br0": {"ip": "192.168.0.1",
        "useipv6": true, "ipv6": "fd00::1/64", "alias_ipv6": "/FE80::1/64"}}}}})";
    const std::string v6_off = R"({"iface_names": {"br0": {"services": {"br0": {"ip": "10.0.0.1",
        "useipv6": 1, "ipv6": "fd00::1/64"}}}}})";
    const std::string empty_ip = R"({"iface_names": {"br0": {"services": {"br0": {"ip": "",
        "useipv6": true, "ipv6": "/", "alias_ipv6": ""}}}}})";
    struct Case {
        // Null hands check_from_lan no snapshot at all.
        const std::string *conns; // null: no snapshot
        const char *host;
        int expected;
    };
    const Case cases[] = {
        {&v4, "192.168.0.1", 1},
        {&v4, "192.168.0.10", 0}, // a longer address is another host
        {&v4, "192.168.0.", 0},
        {&v4, "192.168.1.1", 0},
        {&v4, "fd00::1", 0},
        {&v6, "fd00::1", 1},
        {&v6, "FD00::1", 1},
        {&v6, "fd00::1/64", 0},
        {&v6, "fe80::1", 1},
        {&v6, "fd00::", 0},
        {&v6_off, "fd00::1", 0}, // only the JSON value true turns the IPv6 members on
        {&empty_ip, "anything", 0},
        {&empty_ip, "", 0},
        {&v4, LOCAL_HOSTNAMES, 1},
        {&v4, "MY.ROUTER.", std::string(LOCAL_HOSTNAMES) == "my.router" ? 1 : 0},
        {&v4, nullptr, 0}, // no host is no match, whatever the snapshot holds
        {nullptr, nullptr, 0},
        {nullptr, LOCAL_HOSTNAMES, 0},
        {nullptr, "192.168.0.1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "case " << (&c - cases) << ", host " << (c.host ? c.host : "(none)"));
        // A case that names a snapshot must parse, so the null path is never tested by mistake.
        json_holder conns(c.conns ? json_loads(c.conns->c_str(), 0, nullptr) : nullptr);
        ASSERT_EQ(c.conns != nullptr, conns.get() != nullptr);
        EXPECT_EQ(check_from_lan(conns.get(), c.host), c.expected);
    }
    // A snapshot listing no interface: the device's own name still matches, an address does not.
    json_holder other(json_loads(R"({"iface_names": {}})", 0, nullptr));
    EXPECT_EQ(check_from_lan(other.get(), LOCAL_HOSTNAMES), 1) << "the own name without a service";
    EXPECT_EQ(check_from_lan(other.get(), "192.168.0.1"), 0);
}

// The device's names: a list an integrator writes, matched whole in any case.
TEST(DeviceNames, List) {
    // Worked: the list is split on commas, each entry trimmed of spaces and compared whole without
    // case. One trailing dot on the name is allowed, so "my.router." matches but "my.router.." and
    // "my.routers" do not. Empty entries and an empty name never match.
    struct Case {
        const char *list, *name;
        bool named;
    };
    const Case cases[] = {
        {"my.router", "my.router", true},
        {"my.router", "MY.Router", true},
        {"my.router", "my.router.", true}, // the same name written whole
        {"my.router", "my.router..", false},
        {"my.router", "my.route", false},
        {"my.router", "my.routers", false},
        {"my.router", "x.my.router", false},
        {"my.router", "", false},
        {"my.router", ".", false},
        {"my.router,router.home", "router.home", true},
        {"my.router,router.home", "my.router", true},
        {"my.router,router.home", "my.router,router.home", false},
        {"my.router,router.home", "router", false},
        {" my.router , router.home ", "router.home", true}, // spaces around a name
        {" my.router , router.home ", "my.router", true},
        {"my.router,,", "", false}, // an empty entry names nothing
        {",", "", false},
        {"", "", false},
        {"", "my.router", false},
        {"a,b", "a,b", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.list + "\" / \"" + c.name + "\"");
        // Here the length passed covers the whole name.
        EXPECT_EQ(is_device_name(c.list, c.name, strlen(c.name)), c.named);
    }
    // Only the given length counts: the host part of "my.router:8080".
    EXPECT_TRUE(is_device_name("my.router", "my.router:8080", 9));
    EXPECT_FALSE(is_device_name("my.router", "my.router:8080", 14));
}

} // namespace
