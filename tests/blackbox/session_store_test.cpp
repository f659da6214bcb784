// Whole requests through the session store: sessions found or made, the ban
// page path, credentials and privilege recorded, the LAN tag, and requests
// that end without a reply.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/harness.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}],
  "messages": {"1": {"status": 20, "data": "{\"iface_names\": {\"br0\": {\"services\": {\"br0\": {\"ip\": \"192.168.0.1\"}}}}}"}}})";

std::string member(const test_device &dev, const char *path) {
    json_holder root = dev.store_json();
    json_t *v = root.get();
    std::string p = path;
    for (size_t pos = 0; v && pos <= p.size();) {
        size_t slash = p.find('/', pos);
        if (slash == std::string::npos) slash = p.size();
        v = json_object_get(v, p.substr(pos, slash - pos).c_str());
        pos = slash + 1;
    }
    if (!v) return "";
    char *text = json_dumps(v, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text;
    free(text);
    return s;
}

// A store whose age is zero: a fixed creation time would make it old enough
// for a reset on a machine that has been up for six hours.
std::string fresh_store(const std::string &sessions, const std::string &addresses) {
    long uptime = atol(read_file("/proc/uptime").c_str());
    return R"({"time_create_sec": ")" + std::to_string(uptime) + R"(", "auth_session": )" +
           sessions + R"(, "ip_session": )" + addresses + "}";
}

// The arguments of every journal line of one operation, compact.
std::vector<std::string> calls(const test_device &dev, const char *op) {
    std::vector<std::string> out;
    for (const std::string &line : dev.journal()) {
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        const char *name = json_string_value(json_object_get(j.get(), "op"));
        if (!name || strcmp(name, op) != 0) continue;
        char *args = json_dumps(json_object_get(j.get(), "args"), JSON_COMPACT);
        out.push_back(args);
        free(args);
    }
    return out;
}

TEST(SessionStore, NewSessionNumber) {
    test_device dev(kDevice);
    cgi_result r = dev.run(post_env("a=1", "10.0.0.5"), "a=1");
    EXPECT_EQ(r.status, 0);
    json_holder root = dev.store_json();
    ASSERT_TRUE(root.get()) << dev.store();
    json_t *sessions = json_object_get(root.get(), "auth_session");
    ASSERT_EQ(json_object_size(sessions), 1u);
    const char *sid = json_object_iter_key(json_object_iter(sessions));
    ASSERT_EQ(strlen(sid), 15u);
    for (const char *p = sid; *p; p++) EXPECT_TRUE(isalnum(static_cast<unsigned char>(*p))) << sid;
    EXPECT_EQ(member(dev, (std::string("auth_session/") + sid).c_str()),
              R"({"ip_address":"10.0.0.5","session_is_update":0,"privilege":0})");
    EXPECT_EQ(member(dev, "ip_session"), R"({"10.0.0.5":{"fails":0}})");
    EXPECT_EQ(member(dev, "all_auth_session_ins"), "1");
    EXPECT_EQ(member(dev, "privelege_user_ins"), "1");
    EXPECT_EQ(dev.tmp_exists("check_session.json.tmp"), false);
    struct stat st;
    ASSERT_EQ(stat(dev.path("check_session.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A number the store does not hold (made up, planted in the browser, or
// cleared by housekeeping) is never taken: the request gets a new one.
TEST(SessionStore, UnknownNumberGetsANewNumber) {
    test_device dev(kDevice);
    std::string planted = fresh_store(R"({"old": {}})", "{}");
    dev.write_store(planted);
    json_holder before(json_loads(planted.c_str(), 0, nullptr));
    cgi_result r = dev.run(get_env("session_num=abc&x=1", "10.0.0.5"));
    const std::string fresh = cookie_of(r, "session_num");
    ASSERT_EQ(fresh.size(), 15u) << r.head;
    EXPECT_EQ(member(dev, "auth_session/old"), "{}");
    EXPECT_EQ(member(dev, "auth_session/abc"), "");
    EXPECT_EQ(member(dev, ("auth_session/" + fresh + "/ip_address").c_str()), R"("10.0.0.5")");
    EXPECT_EQ(member(dev, "time_create_sec"),
              std::string("\"") +
                  json_string_value(json_object_get(before.get(), "time_create_sec")) + "\"");
}

// Credentials by POST, then requests of the same session without them. The
// login that makes the session an administrator gives it a new number, and
// the old one is gone.
TEST(SessionStore, CredentialsAndPrivilege) {
    struct Step {
        const char *session;
        const char *credentials;
        const char *privilege;
        const char *fails;
        const char *last_identity; // login of the last set_auth_data
    };
    const Step steps[] = {
        {"s1", "&update_login=admin&update_password=wrong", "255", "1", "admin"},
        {"s1", "", "255", "1", "admin"},
        {"s2", "", "0", "1", "anonymous"},
        {"s1", "&update_password=right", "10", "0", "admin"},
        {"s1", "", "10", "0", "admin"},
    };
    test_device dev(kDevice);
    dev.write_store(fresh_store(R"({"s1": {}, "s2": {}})", "{}"));
    std::map<std::string, std::string> numbers = {{"s1", "s1"}, {"s2", "s2"}};
    for (const Step &s : steps) {
        std::string &sid = numbers[s.session];
        const std::string body = "session_num=" + sid + s.credentials;
        SCOPED_TRACE(body);
        dev.clear_journal();
        cgi_result r = dev.run(post_env(body, "10.0.0.5"), body);
        EXPECT_EQ(r.status, 0);
        const std::string renewed = cookie_of(r, "session_num");
        EXPECT_EQ(!renewed.empty(), std::string(s.credentials) == "&update_password=right");
        if (!renewed.empty()) {
            EXPECT_EQ(member(dev, ("auth_session/" + sid).c_str()), "");
            sid = renewed;
        }
        EXPECT_EQ(member(dev, ("auth_session/" + sid + "/privilege").c_str()), s.privilege);
        EXPECT_EQ(member(dev, "ip_session/10.0.0.5/fails"), s.fails);
        std::vector<std::string> identities = calls(dev, "set_auth_data");
        ASSERT_FALSE(identities.empty());
        EXPECT_EQ(identities.back(), std::string("[\"") + s.last_identity + "\"]");
    }
}

// The values the readers build come from a fixed arena while it lasts: a
// store several times its size is read and written back whole.
TEST(SessionStore, StoreLargerThanTheReadersArena) {
    test_device dev(kDevice);
    std::string sessions = "{";
    for (int i = 0; i < 12; i++) {
        std::string login(20000, static_cast<char>('a' + i));
        sessions += (i ? ", " : "") + ("\"s" + std::to_string(i)) + R"(": {"login": ")" + login +
                    R"(", "privilege": 0})";
    }
    dev.write_store(fresh_store(sessions + "}", "{}"));
    json_holder before = dev.store_json();
    cgi_result r = dev.run(get_env("session_num=s11", "10.0.0.5"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.head.find("current_login=llll"), std::string::npos) << r.raw.substr(0, 500);
    json_holder after = dev.store_json();
    json_t *records = json_object_get(after.get(), "auth_session");
    ASSERT_EQ(json_object_size(records), 12u) << dev.store().substr(0, 500);
    const char *key;
    json_t *record;
    json_object_foreach(json_object_get(before.get(), "auth_session"), key, record) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(json_equal(json_object_get(record, "login"),
                               json_object_get(json_object_get(records, key), "login")));
    }
    EXPECT_EQ(member(dev, "auth_session/s11/ip_address"), R"("10.0.0.5")");
}

TEST(SessionStore, LanTag) {
    struct Case {
        const char *host;
        const char *tag;
    };
    const Case cases[] = {
        {"192.168.0.1", "[1]"},  {"192.168.0.1:8080", "[1]"},
        {"192.168.0.10", "[5]"}, {"example.com", "[5]"},
        {nullptr, "[5]"}, // no host names nothing on the LAN
    };
    test_device dev(kDevice);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host ? c.host : "no host");
        dev.clear_journal();
        cgi_env env = get_env("session_num=s", "10.0.0.5");
        if (c.host)
            env["HTTP_HOST"] = c.host;
        else
            env.erase("HTTP_HOST");
        dev.run(env);
        EXPECT_EQ(calls(dev, "set_resident_client"), std::vector<std::string>{c.tag});
    }
}

// A banned address gets the ban page before any identity is set, and leaves
// no new session in the store.
TEST(SessionStore, BannedAddress) {
    test_device dev(kDevice);
    dev.write_web("templates/login_ban_pc", "wait @PARAMS:WAIT_TIME@ s");
    long long now = time(nullptr);
    const std::string ban =
        R"({"fails": 5, "is_ban": 1, "ban_time": )" + std::to_string(now - 30) + "}";
    dev.write_store(fresh_store("{}", R"({"10.0.0.5": )" + ban + "}"));
    cgi_result r = dev.run(post_env("update_login=admin&update_password=right", "10.0.0.5"),
                           "update_login=admin&update_password=right");
    EXPECT_EQ(r.status, 0);
    size_t at = r.body.find("wait ");
    ASSERT_NE(at, std::string::npos) << r.raw;
    int left = atoi(r.body.c_str() + at + 5);
    EXPECT_TRUE(left == 150 || left == 149) << left;
    // The new session number goes out, and no other cookie yet.
    std::vector<std::string> cookies;
    for (const std::string &h : r.headers)
        if (h.rfind("Set-Cookie: ", 0) == 0) cookies.push_back(h.substr(12, h.find('=') - 12));
    EXPECT_EQ(cookies, std::vector<std::string>{"session_num"});
    EXPECT_EQ(member(dev, "auth_session"), "{}");
    EXPECT_TRUE(calls(dev, "set_auth_data").empty());
    json_holder planted(json_loads(ban.c_str(), 0, nullptr));
    json_holder after = dev.store_json();
    EXPECT_TRUE(json_equal(json_object_get(json_object_get(after.get(), "ip_session"), "10.0.0.5"),
                           planted.get()));

    // Another address is not affected.
    cgi_result other = dev.run(post_env("", "10.0.0.6"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        member(dev, ("auth_session/" + cookie_of(other, "session_num") + "/privilege").c_str()),
        "0");
}

// A store that cannot be used ends the request without a byte of reply.
TEST(SessionStore, UnusableStoreEndsSilently) {
    test_device dev(kDevice);
    ASSERT_EQ(mkdir(dev.path("check_session.json").c_str(), 0700), 0);
    cgi_result r = dev.run(get_env("session_num=s", "10.0.0.5"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, "");
    EXPECT_TRUE(dev.journal().empty());
    rmdir(dev.path("check_session.json").c_str());

    // A symlink at the store's path is not followed.
    dev.write_tmp("sentinel", "keep");
    ASSERT_EQ(symlink(dev.path("sentinel").c_str(), dev.path("check_session.json").c_str()), 0);
    r = dev.run(get_env("session_num=s", "10.0.0.5"));
    EXPECT_EQ(r.raw, "");
    EXPECT_EQ(dev.read_tmp("sentinel"), "keep");
}

// SIGTERM while the handler waits for the store's lock: nothing was written
// before, so the notice is the whole reply.
TEST(SessionStore, SigtermWhileWaitingForTheStore) {
    struct Case {
        const char *query;
        const char *reply;
    };
    const Case cases[] = {
        {"session_num=s", "signum: \"SIGTERM\"\n}\n"},
        {"session_num=s&rs_type=html", "CGI exited by SIGTERM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        test_device dev(kDevice);
        dev.write_store("{}");
        int fd = open(dev.path("check_session.json").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(fd, F_SETLKW, &lock), 0);
        pid_t pid = dev.start(get_env(c.query, "10.0.0.5"));
        ASSERT_TRUE(wait_until_lock_waiting(pid));
        kill(pid, SIGTERM);
        cgi_result r = dev.finish(pid);
        close(fd);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.raw, c.reply);
        EXPECT_EQ(dev.store(), "{}");
    }
}

} // namespace
