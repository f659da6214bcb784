// Credentials recorded per session, failures counted per address, the ban at
// the fifth counted failure, its lift after 180 seconds, and the log line.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/state.h"
#include "input/params.h"
#include "session/bans.h"
#include "tests/session/store_fixture.h"

namespace {

std::vector<std::string> log_lines; // "ident option facility priority: message"
std::string log_ident;
int log_option = -1, log_facility = -1;

void capture(int priority, const char *format, va_list ap) {
    char message[512];
    vsnprintf(message, sizeof message, format, ap);
    log_lines.push_back(log_ident + " " + std::to_string(log_option) + " " +
                        std::to_string(log_facility) + " " + std::to_string(priority) + ": " +
                        message);
}

} // namespace

// The system log of the test process, captured in place of the C library's.
extern "C" void openlog(const char *ident, int option, int facility) {
    log_ident = ident ? ident : "";
    log_option = option;
    log_facility = facility;
}

extern "C" void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture(priority, format, ap);
    va_end(ap);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    capture(priority, format, ap);
    va_end(ap);
}

namespace {

class BansTest : public store_test {
  protected:
    void SetUp() override {
        store_test::SetUp();
        log_lines.clear();
    }
    static void plant(const std::string &session, const std::string &address) {
        write_store(R"({"time_create_sec": "1", "auth_session": {"s": )" + session +
                    R"(}, "ip_session": {"10.0.0.9": )" + address + "}}");
    }
    // One request of session s from 10.0.0.9 that submits password and is
    // granted privilege.
    static void request(const char *password, int privilege) {
        ASSERT_EQ(update_auth_session("s", "10.0.0.9", password ? "admin" : nullptr, password), 0);
        ASSERT_EQ(update_auth_privilege("s", privilege), 0);
    }
};

TEST_F(BansTest, UpdateAuthSessionRecordsChanges) {
    struct Case {
        const char *record;
        const char *login, *password;
        const char *expected;
    };
    const Case cases[] = {
        {"{}", "admin", "pw",
         R"({"login":"admin","password":"pw","ip_address":"10.0.0.9","session_is_update":1})"},
        {R"({"login":"admin","password":"pw","session_is_update":1})", "admin", "pw",
         R"({"login":"admin","password":"pw","session_is_update":0,"ip_address":"10.0.0.9"})"},
        {R"({"login":"admin","password":"pw"})", nullptr, nullptr,
         R"({"login":"admin","password":"pw","ip_address":"10.0.0.9","session_is_update":0})"},
        {R"({"login":"admin","password":"pw"})", "admin", "PW",
         R"({"login":"admin","password":"PW","ip_address":"10.0.0.9","session_is_update":1})"},
        {R"({"login":"admin","password":"pw"})", "root", nullptr,
         R"({"login":"root","password":"pw","ip_address":"10.0.0.9","session_is_update":1})"},
        {R"({"login":5})", "admin", nullptr,
         R"({"login":"admin","ip_address":"10.0.0.9","session_is_update":1})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        plant(c.record, "{}");
        ASSERT_EQ(update_auth_session("s", "10.0.0.9", c.login, c.password), 0);
        EXPECT_EQ(member("auth_session/s"), c.expected);
    }
    plant("{}", "{}");
    std::string before = store();
    EXPECT_EQ(update_auth_session("missing", "10.0.0.9", "a", "b"), 0);
    EXPECT_EQ(update_auth_privilege("missing", 255), 0);
    EXPECT_EQ(store(), before);
}

TEST_F(BansTest, BanAtTheFifthCountedFailure) {
    write_store(R"({"auth_session": {"s": {}}, "ip_session": {}})");
    for (int i = 1; i <= 4; i++) {
        request(("wrong" + std::to_string(i)).c_str(), 255);
        EXPECT_EQ(member("ip_session/10.0.0.9/fails"), std::to_string(i));
    }
    request("wrong4", 255); // the same password again does not count
    request(nullptr, 255);  // nor does a request that submits nothing
    EXPECT_EQ(member("ip_session/10.0.0.9/fails"), "4");
    EXPECT_EQ(check_ban("10.0.0.9"), 0);

    long long before = now();
    request("wrong5", 255);
    long long after = now();
    EXPECT_EQ(member("ip_session/10.0.0.9/fails"), "5");
    EXPECT_EQ(member("ip_session/10.0.0.9/is_ban"), "1");
    long long ban_time = atoll(member("ip_session/10.0.0.9/ban_time").c_str());
    EXPECT_GE(ban_time, before);
    EXPECT_LE(ban_time, after);
    int left = check_ban("10.0.0.9");
    EXPECT_GE(left, 179);
    EXPECT_LE(left, 180);
    EXPECT_EQ(peek_ban("10.0.0.9"), 1);

    // Another process's failure while banned changes neither count nor time.
    request("wrong6", 255);
    EXPECT_EQ(member("ip_session/10.0.0.9/fails"), "5");
    EXPECT_EQ(member("ip_session/10.0.0.9/ban_time"), std::to_string(ban_time));
}

TEST_F(BansTest, BanAtTheSixthAfterALift) {
    plant("{}", R"({"fails": 5, "is_ban": 1, "ban_time": 1000})");
    EXPECT_EQ(check_ban("10.0.0.9"), 0);
    EXPECT_EQ(member("ip_session/10.0.0.9"), R"({"fails":-1})");
    for (int i = 1; i <= 5; i++) request(("w" + std::to_string(i)).c_str(), 255);
    EXPECT_EQ(member("ip_session/10.0.0.9/fails"), "4");
    EXPECT_EQ(member("ip_session/10.0.0.9/is_ban"), "");
    request("w6", 255);
    EXPECT_EQ(member("ip_session/10.0.0.9/is_ban"), "1");
}

// Only a success clears the count: a request without credentials in its
// session (privilege 0) between guesses must not.
TEST_F(BansTest, WhatResetsTheCount) {
    struct Case {
        int privilege;
        bool onceauth;
        const char *fails;
    };
    const Case cases[] = {
        {10, false, "0"}, {0, false, "3"}, {255, false, "3"}, // nothing new submitted
        {255, true, "4"},                                     // onceauth credentials refused
        {0, true, "3"},   {7, false, "3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.privilege) + (c.onceauth ? " onceauth" : ""));
        plant(
            R"({"login": "admin", "password": "pw", "ip_address": "10.0.0.9", "session_is_update": 0})",
            R"({"fails": 3})");
        set_param(params, "onceauth", c.onceauth ? "1" : nullptr);
        ASSERT_EQ(update_auth_privilege("s", c.privilege), 0);
        EXPECT_EQ(member("ip_session/10.0.0.9/fails"), c.fails);
        EXPECT_EQ(member("auth_session/s/privilege"), std::to_string(c.privilege));
    }
}

// What counts is what this process submitted: a reset that removes the
// session record, or a request of the same session without credentials that
// rewrites its update flag, between the submission and the count changes
// nothing.
TEST_F(BansTest, CountFollowsTheOwnSubmission) {
    struct Case {
        const char *what;
        const char *password; // submitted by this process
        const char *record;   // the record when the privilege comes; null: gone
        const char *fails;
    };
    const Case cases[] = {
        {"record removed by a reset", "w1", nullptr, "1"},
        {"flag cleared by another request", "w1",
         R"({"login": "admin", "password": "w1", "ip_address": "10.0.0.9", "session_is_update": 0})",
         "1"},
        {"flag set by another request", nullptr,
         R"({"login": "admin", "password": "w1", "ip_address": "10.0.0.9", "session_is_update": 1})",
         "0"},
        {"nothing new, record removed", nullptr, nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        plant(R"({"login": "admin", "password": "w0"})", R"({"fails": 0})");
        ASSERT_EQ(update_auth_session("s", "10.0.0.9", c.password ? "admin" : nullptr, c.password),
                  0);
        if (c.record)
            plant(c.record, R"({"fails": 0})");
        else
            write_store(R"({"time_create_sec": "1", "auth_session": {}, "ip_session": {}})");
        ASSERT_EQ(update_auth_privilege("s", 255), 0);
        EXPECT_EQ(member("ip_session/10.0.0.9/fails"), c.fails);
        EXPECT_EQ(member("auth_session/s/privilege"), c.record ? "255" : "");
    }
}

// A full address table sheds the records that hold no failure and no ban
// before it takes a new address; the counts and bans stay.
TEST_F(BansTest, FullAddressTableShedsIdleRecords) {
    write_store(R"({"auth_session": {"s": {"ip_address": "10.0.0.9"}}, "ip_session": {
        "i1": {"fails": 0}, "c1": {"fails": 2}, "i2": {"fails": -1}, "b1": {"fails": 5, "is_ban": 1},
        "i3": {"fails": 0}, "c2": {"fails": 1}, "i4": {}, "i5": {"fails": 0}, "i6": {"fails": 0},
        "b2": {"fails": 0, "is_ban": 1}}})");
    ASSERT_EQ(update_auth_privilege("s", 0), 0);
    EXPECT_EQ(member("ip_session"), R"({"c1":{"fails":2},"b1":{"fails":5,"is_ban":1},)"
                                    R"("c2":{"fails":1},"b2":{"fails":0,"is_ban":1},)"
                                    R"("10.0.0.9":{"fails":0}})");
    // Below the limit nothing goes.
    write_store(R"({"auth_session": {"s": {"ip_address": "10.0.0.9"}}, "ip_session": {
        "i1": {"fails": 0}, "i2": {"fails": 0}}})");
    ASSERT_EQ(update_auth_privilege("s", 0), 0);
    EXPECT_EQ(member("ip_session"),
              R"({"i1":{"fails":0},"i2":{"fails":0},"10.0.0.9":{"fails":0}})");
}

// One process holds the turn of an address: another process asking for the
// same address waits until it is given up, one for another address does not.
TEST_F(BansTest, OneLoginTurnPerAddress) {
    ASSERT_EQ(take_login_turn("10.0.0.9"), 0);
    pid_t same = fork();
    if (same == 0) _exit(take_login_turn("10.0.0.9") == 0 ? 0 : 1);
    ASSERT_TRUE(wait_until_lock_waiting(same));
    pid_t other = fork();
    if (other == 0) _exit(take_login_turn("10.0.0.8") == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(waitpid(same, &status, WNOHANG), 0) << "the same address did not wait";
    end_login_turn();
    ASSERT_EQ(waitpid(same, &status, 0), same);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BansTest, AddressRecords) {
    // Created on the first privilege stored for a session at the address.
    write_store(R"({"auth_session": {"s": {"ip_address": "10.0.0.9"}}, "ip_session": {}})");
    ASSERT_EQ(update_auth_privilege("s", 0), 0);
    EXPECT_EQ(member("ip_session"), R"({"10.0.0.9":{"fails":0}})");
    // A session without an address: only the privilege is recorded.
    write_store(R"({"auth_session": {"s": {"session_is_update": 1}}, "ip_session": {}})");
    ASSERT_EQ(update_auth_privilege("s", 255), 0);
    EXPECT_EQ(member("ip_session"), "{}");
    EXPECT_EQ(member("auth_session/s/privilege"), "255");
    // The strict loader: trailing text fails and leaves the file.
    std::string trailing = R"({"auth_session": {"s": {}}} x)";
    write_store(trailing);
    EXPECT_EQ(update_auth_privilege("s", 10), -1);
    EXPECT_EQ(store(), trailing);
}

TEST_F(BansTest, CheckBanLiftsAtTheEndOfTheBan) {
    struct Case {
        const char *name;
        long long offset; // ban_time relative to now; none when 1
        int expected;     // seconds left, 0 when lifted
    };
    const long long kNone = 1;
    const Case cases[] = {
        {"just set", 0, 180},     {"179 seconds ago", -179, 1}, {"180 seconds ago", -180, 0},
        {"long ago", -100000, 0}, {"clock set back", 10, 0},    {"no ban time", kNone, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 0; attempt < 3; attempt++) {
            long long t = now();
            std::string ban_time =
                c.offset == kNone ? "" : R"(, "ban_time": )" + std::to_string(t + c.offset);
            plant("{}", R"({"fails": 5, "is_ban": 1)" + ban_time + "}");
            std::string planted = store();
            int peeked = peek_ban("10.0.0.9");
            EXPECT_EQ(store(), planted) << "peek_ban never writes";
            int left = check_ban("10.0.0.9");
            if (now() != t) continue;
            EXPECT_EQ(left, c.expected);
            EXPECT_EQ(peeked, c.expected > 0 ? 1 : 0);
            if (c.expected > 0)
                EXPECT_EQ(store(), planted);
            else
                EXPECT_EQ(member("ip_session/10.0.0.9"), R"({"fails":-1})");
            break;
        }
    }
    // The presence of "is_ban" marks the ban, whatever its value.
    plant("{}", R"({"fails": 0, "is_ban": 0, "ban_time": 0})");
    EXPECT_EQ(check_ban("10.0.0.9"), 0);
    EXPECT_EQ(member("ip_session/10.0.0.9"), R"({"fails":-1})");
    // Not banned, unknown address, empty store: 0 and nothing written.
    for (const char *content : {R"({"ip_session": {"10.0.0.9": {"fails": 4}}})", "{}", ""}) {
        write_store(content);
        EXPECT_EQ(check_ban("10.0.0.9"), 0);
        EXPECT_EQ(check_ban("10.0.0.8"), 0);
        EXPECT_EQ(peek_ban("10.0.0.9"), 0);
        EXPECT_EQ(store(), content);
    }
}

TEST_F(BansTest, OneLogLinePerNewAdministratorLogin) {
    plant(
        R"({"login": "adm\nin\u007f", "password": "pw", "ip_address": "10.0.0.9", "privilege": 255})",
        "{}");
    ASSERT_EQ(update_auth_privilege("s", 10), 0);
    ASSERT_EQ(update_auth_privilege("s", 10), 0);
    ASSERT_EQ(update_auth_privilege("s", 0), 0);
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_EQ(log_lines[0],
              "zezez 1 0 6: user adm?in? is logged in with administrator privileges to "
              "the ip 10.0.0.9");
    ASSERT_EQ(update_auth_privilege("s", 10), 0);
    EXPECT_EQ(log_lines.size(), 2u);
    EXPECT_EQ(member("auth_session/s/privilege"), "10");
}

} // namespace
