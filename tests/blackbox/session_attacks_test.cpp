// A hostile client on the LAN against the sessions of others: the shared
// session of bare GETs as a way into other sessions, floods that reset the
// store, parallel bursts of guesses, oversized numbers and credentials, and
// the logout that makes a session number worthless.
//
// The concurrent cases follow the load test's habit: whatever the order the
// handlers run in, the outcome they check follows from the rules alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/harness.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}]})";
const char kAdminAddress[] = "192.168.0.10";
// Refused credential checks of all addresses together in one window.
constexpr int kGuessBudget = 10;

std::string token_of(const std::string &session) {
    int sum = 0;
    for (char c : session) sum += static_cast<signed char>(c);
    return std::to_string(sum);
}

void write_pages(const test_device &dev) {
    dev.write_web("templates/login_template_pc", "login\n");
    dev.write_web("templates/login_ban_pc", "banned\n");
    dev.write_web("index.html", "start\n");
}

// The cookies a reply sets, as a browser keeps them: the value up to the
// first ";". An expired cookie is kept as "(expired)".
std::map<std::string, std::string> cookies_set(const cgi_result &r) {
    std::map<std::string, std::string> jar;
    for (const std::string &h : r.headers) {
        if (h.rfind("Set-Cookie: ", 0) != 0) continue;
        std::string pair = h.substr(12);
        size_t eq = pair.find('=');
        if (eq == std::string::npos) continue;
        std::string value = pair.substr(eq + 1);
        bool expired = value.find("Expires=Thu, 01 Jan 1970") != std::string::npos;
        jar[pair.substr(0, eq)] = expired ? "(expired)" : value.substr(0, value.find(';'));
    }
    return jar;
}

// What a browser sends back from its jar.
std::string cookie_header(const std::map<std::string, std::string> &jar) {
    std::string h;
    for (const auto &[name, value] : jar)
        if (value != "(expired)") h += (h.empty() ? "" : "; ") + name + "=" + value;
    return h;
}

cgi_env with_cookie(cgi_env env, const std::string &cookie) {
    env["HTTP_COOKIE"] = cookie;
    return env;
}

json_t *member(json_t *obj, const char *a, const char *b = nullptr, const char *c = nullptr) {
    json_t *v = json_object_get(obj, a);
    if (b) v = json_object_get(v, b);
    if (c) v = json_object_get(v, c);
    return v;
}

long long integer(json_t *obj, const char *key) {
    return json_integer_value(json_object_get(obj, key));
}

// Credential checks the daemon made, per login presented.
std::map<std::string, int> checks_by_login(const test_device &dev) {
    std::map<std::string, int> checks;
    for (const std::string &line : dev.journal()) {
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        const char *op = json_string_value(json_object_get(j.get(), "op"));
        json_t *args = json_object_get(j.get(), "args");
        if (!op || strcmp(op, "ReadFromDaemon") != 0 ||
            json_integer_value(json_array_get(args, 0)) != 187)
            continue;
        const char *login = json_string_value(json_object_get(j.get(), "login"));
        checks[login ? login : "(none)"]++;
    }
    return checks;
}

bool is_administrator(const test_device &dev, const std::string &session) {
    return dev.run(with_cookie(get_env("", kAdminAddress), "session_num=" + session)).body ==
           "start\n";
}

// The number of the administrator session a login by POST makes.
std::string log_in(const test_device &dev, const std::string &address = kAdminAddress) {
    std::string session = post_login(dev, address);
    EXPECT_TRUE(is_administrator(dev, session)) << dev.store();
    return session;
}

// A request that logs in with a POST body, as the login page sends it.
struct form {
    cgi_env env;
    std::string body;
};
form login_form(const std::string &body, const std::string &address) {
    return {post_env(body, address), body};
}

// Runs every request at once and waits for all.
std::vector<cgi_result> run_at_once(const test_device &dev, const std::vector<form> &forms) {
    std::vector<pid_t> pids;
    for (const form &f : forms) pids.push_back(dev.start(f.env, f.body));
    std::vector<cgi_result> results;
    for (pid_t pid : pids) results.push_back(dev.finish(pid));
    return results;
}

std::vector<cgi_result> run_at_once(const test_device &dev, const std::vector<cgi_env> &envs) {
    std::vector<pid_t> pids;
    for (const cgi_env &env : envs) pids.push_back(dev.start(env));
    std::vector<cgi_result> results;
    for (pid_t pid : pids) results.push_back(dev.finish(pid));
    return results;
}

// The largest number of session and address records the store held while
// it was watched.
struct store_watch {
    const test_device &dev;
    std::atomic<bool> stop{false};
    std::atomic<size_t> sessions{0}, addresses{0};
    std::thread watcher;

    explicit store_watch(const test_device &d) : dev(d), watcher([this] { watch(); }) {}
    ~store_watch() { finish(); }
    void finish() {
        stop = true;
        if (watcher.joinable()) watcher.join();
    }
    void watch() {
        while (!stop) {
            json_holder root = dev.store_json();
            size_t s = json_object_size(member(root.get(), "auth_session"));
            size_t a = json_object_size(member(root.get(), "ip_session"));
            if (s > sessions) sessions = s;
            if (a > addresses) addresses = a;
            usleep(1000);
        }
    }
};

// One request names the shared session of bare GETs and stores a login in
// it; before, every later visitor got that login back as a cookie whose value
// the cookie reader split into a second session number, logged in under the
// attacker's number, and handed the attacker an administrator's session.
TEST(SessionAttacks, ServiceSessionTakeoverChain) {
    test_device dev(kDevice);
    write_pages(dev);
    const char kAttacker[] = "192.168.0.66";
    const char kVictim[] = "192.168.0.5";

    dev.run(with_cookie(get_env("update_login=x%20%20session_num%3DPOISONED0000001", kAttacker),
                        "session_num=service_session"));

    // The victim opens the page, then logs in with what its browser keeps.
    std::map<std::string, std::string> jar = cookies_set(dev.run(get_env("", kVictim)));
    EXPECT_EQ(jar.count("current_login"), 0u) << "the shared session set a login cookie";
    const std::string body = "update_login=admin&update_password=right";
    for (const auto &[name, value] :
         cookies_set(dev.run(with_cookie(post_env(body, kVictim), cookie_header(jar)), body)))
        jar[name] = value;
    ASSERT_EQ(jar.count("session_num"), 1u) << "the victim's login got no number of its own";
    EXPECT_NE(jar["session_num"], "POISONED0000001");
    EXPECT_EQ(dev.run(with_cookie(get_env("", kVictim), cookie_header(jar))).body, "start\n");

    // The attacker's number opens nothing.
    EXPECT_EQ(dev.run(with_cookie(get_env("", kAttacker), "session_num=POISONED0000001")).body,
              "login\n");
    json_holder root = dev.store_json();
    EXPECT_EQ(member(root.get(), "auth_session", "service_session", "login"), nullptr);
}

// However a request reaches the shared session, its credentials are neither
// stored, nor checked, nor counted, and its reply sets no login cookie.
TEST(SessionAttacks, ServiceSessionTakesNoCredentials) {
    const std::string post_body = "session_num=service_session&update_login=admin&"
                                  "update_password=guess";
    struct Row {
        const char *what;
        cgi_env env;
        std::string body;
    } rows[] = {
        {"cookie, right password",
         with_cookie(get_env("update_login=admin&update_password=right"),
                     "session_num=service_session"),
         ""},
        {"query, wrong password",
         get_env("session_num=service_session&update_login=admin&update_password=wrong"), ""},
        {"body, wrong password", post_env(post_body), post_body},
        {"login alone", get_env("session_num=service_session&update_login=admin"), ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(kDevice);
        write_pages(dev);
        cgi_result r = dev.run(row.env, row.body);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, "login\n");
        EXPECT_EQ(cookies_set(r).count("current_login"), 0u);
        EXPECT_TRUE(checks_by_login(dev).empty()) << "the daemon was asked";
        json_holder root = dev.store_json();
        json_t *shared = member(root.get(), "auth_session", "service_session");
        ASSERT_TRUE(json_is_object(shared)) << dev.store();
        EXPECT_EQ(member(shared, "login"), nullptr);
        EXPECT_EQ(member(shared, "password"), nullptr);
        EXPECT_EQ(integer(member(root.get(), "ip_session", "192.168.0.100"), "fails"), 0);
        // Every visitor that follows is shown the login page.
        EXPECT_EQ(dev.run(get_env("", "192.168.0.7")).body, "login\n");
    }

    // Credentials the shared session holds from before (a store written by an
    // older handler) are not handed out as a cookie, and "onceauth" cannot
    // present others in their place.
    test_device dev(kDevice);
    write_pages(dev);
    long uptime = atol(read_file("/proc/uptime").c_str());
    dev.write_store(R"({"time_create_sec": ")" + std::to_string(uptime) +
                    R"(", "auth_session": {"service_session": {"login": "x  session_num=P1",)"
                    R"( "password": "stale"}}, "ip_session": {}})");
    EXPECT_EQ(cookies_set(dev.run(get_env("", "192.168.0.7"))).count("current_login"), 0u);
    dev.clear_journal();
    dev.run(with_cookie(get_env("onceauth=1&login=root&password=guess", "192.168.0.7"),
                        "session_num=service_session"));
    EXPECT_EQ(checks_by_login(dev).count("root"), 0u) << "the daemon checked onceauth's login";
    json_holder root = dev.store_json();
    EXPECT_EQ(integer(member(root.get(), "ip_session", "192.168.0.7"), "fails"), 0);
}

// Ordinary LAN traffic and a hostile burst both fill the store past its
// limits; the resets that follow keep the administrator logged in, and the
// store stays small whatever arrives.
TEST(SessionAttacks, FloodsLogNoAdministratorOut) {
    test_device dev(kDevice);
    write_pages(dev);
    const std::string adm = log_in(dev);
    store_watch watch(dev);

    // 40 devices open the page, 8 at a time.
    for (int batch = 0; batch < 5; batch++) {
        std::vector<cgi_env> envs;
        for (int i = 0; i < 8; i++)
            envs.push_back(get_env("", "192.168.1." + std::to_string(batch * 8 + i + 1)));
        for (const cgi_result &r : run_at_once(dev, envs)) EXPECT_EQ(r.body, "login\n");
        EXPECT_TRUE(is_administrator(dev, adm)) << "logged out by batch " << batch;
    }
    // One address opens a new session with each of 60 requests at once.
    for (int burst = 0; burst < 3; burst++) {
        cgi_env env = with_cookie(get_env("", "192.168.2.1"), "");
        run_at_once(dev, std::vector<cgi_env>(60, env));
        EXPECT_TRUE(is_administrator(dev, adm)) << "logged out by burst " << burst;
    }
    watch.finish();
    printf("[ store    ] at most %zu sessions and %zu addresses\n", watch.sessions.load(),
           watch.addresses.load());
    EXPECT_LE(watch.sessions, 14u);
    EXPECT_LE(watch.addresses, 10u);
}

// Requests that all wait for the store at once then all pass its reset
// before any of them is counted. The records they make are held to the
// counts that reset the store: 14 sessions, 10 addresses (beyond those that
// hold a failure or a ban).
TEST(SessionAttacks, RequestsHeldAtTheStoreStayBounded) {
    struct Row {
        const char *what;
        bool many_addresses; // else new sessions from one address
    } rows[] = {{"new sessions", false}, {"new addresses", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(kDevice);
        write_pages(dev);
        const std::string adm = log_in(dev);
        int fd = open(dev.path("check_session.json").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        ASSERT_EQ(fcntl(fd, F_SETLKW, &lock), 0);
        std::vector<pid_t> pids;
        for (int i = 0; i < 40; i++) {
            std::string address = "192.168.5." + std::to_string(row.many_addresses ? i + 1 : 1);
            cgi_env env = get_env("", address);
            if (!row.many_addresses) env["HTTP_COOKIE"] = "";
            pids.push_back(dev.start(env));
        }
        for (pid_t pid : pids) ASSERT_TRUE(wait_until_lock_waiting(pid));
        // Watched from now on: the watcher's reads of the store would drop
        // this process's lock on it.
        store_watch watch(dev);
        close(fd);
        for (pid_t pid : pids) EXPECT_EQ(dev.finish(pid).body, "login\n");
        watch.finish();
        EXPECT_LE(watch.sessions, 14u);
        EXPECT_LE(watch.addresses, 10u);
        EXPECT_TRUE(is_administrator(dev, adm));
    }
}

// 48 guesses from one address at once, each in a session of its own: one
// credential check at a time, so the daemon checks five and the ban turns
// the rest away.
TEST(SessionAttacks, BurstOfGuessesChecksAtMostFive) {
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        test_device dev(kDevice);
        write_pages(dev);
        std::vector<form> forms;
        for (int i = 0; i < 48; i++)
            forms.push_back(login_form(
                "update_login=admin&update_password=guess" + std::to_string(i), "192.168.3.1"));
        for (const cgi_result &r : run_at_once(dev, forms)) EXPECT_EQ(r.status, 0);
        json_holder root = dev.store_json();
        json_t *address = member(root.get(), "ip_session", "192.168.3.1");
        EXPECT_EQ(checks_by_login(dev)["admin"], 5);
        EXPECT_EQ(integer(address, "fails"), 5);
        EXPECT_EQ(integer(address, "is_ban"), 1);
    }
}

// 8 addresses, 4 wrong passwords each, all at once, while the sessions they
// make keep resetting the store: every failure the daemon saw is counted,
// also when a reset took the session record away before the count, and the
// daemon sees no more guesses than the budget of all addresses allows.
TEST(SessionAttacks, ParallelFailuresAreAllCounted) {
    constexpr int kRounds = 15, kAddresses = 8, kPerAddress = 4, kResetters = 16;
    test_device dev(kDevice);
    write_pages(dev);
    int checked = 0;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        dev.write_store("");
        dev.clear_journal();
        std::vector<form> forms;
        for (int i = 0; i < kPerAddress; i++)
            for (int a = 0; a < kAddresses; a++) {
                std::string n =
                    std::to_string(round) + "x" + std::to_string(a) + "x" + std::to_string(i);
                forms.push_back(
                    login_form("update_login=u" + std::to_string(a) + "&update_password=w" + n,
                               "10.4.0." + std::to_string(a + 1)));
            }
        // New sessions from elsewhere keep the store resetting meanwhile.
        for (int i = 0; i < kResetters; i++)
            forms.push_back({with_cookie(get_env("", "10.4.1.1"), ""), ""});
        for (const cgi_result &r : run_at_once(dev, forms)) EXPECT_EQ(r.status, 0);
        std::map<std::string, int> checks = checks_by_login(dev);
        json_holder root = dev.store_json();
        int round_checks = 0;
        for (int a = 0; a < kAddresses; a++) {
            std::string address = "10.4.0." + std::to_string(a + 1);
            int seen = checks["u" + std::to_string(a)];
            round_checks += seen;
            EXPECT_EQ(integer(member(root.get(), "ip_session", address.c_str()), "fails"), seen)
                << address;
        }
        EXPECT_LE(round_checks, kGuessBudget);
        EXPECT_EQ(integer(member(root.get(), "guess_window"), "fails"), round_checks);
        checked += round_checks;
    }
    printf("[ failures ] %d checked and counted\n", checked);
    EXPECT_GE(checked, kRounds * kGuessBudget / 2) << "too few guesses were checked";
}

// A session number is adopted only when the store holds it and only in the
// form the handler issues itself (1 to 64 letters, digits, "_" or "-"); any
// other gets a new number: one planted in the browser (a cookie set from
// another port of the same host) never becomes a session. Credentials over
// 255 bytes are dropped, both together.
TEST(SessionAttacks, OversizedUnknownAndPlantedNumbers) {
    const std::string n64(64, 'a'), n65(65, 'a');
    struct Row {
        const char *what;
        std::string number; // as sent, URL-encoded
        std::string key;    // as a record's key
        bool well_formed;
    } rows[] = {
        {"64 bytes", n64, n64, true},
        {"letters, digits, _ and -", "Az09_-", "Az09_-", true},
        {"one byte", "x", "x", true},
        {"65 bytes", n65, n65, false},
        {"100 KiB", std::string(100 << 10, 'b'), "", false},
        {"empty", "", "", false},
        {"a dot", "a.b", "a.b", false},
        {"a space", "a%20b", "a b", false},
        {"not ASCII", "%C3%A9t%C3%A9", "\u00e9t\u00e9", false},
    };
    enum delivery { QUERY, COOKIE, BODY };
    long uptime = atol(read_file("/proc/uptime").c_str());
    for (const Row &row : rows) {
        for (bool known : {true, false}) {
            for (delivery how : {QUERY, COOKIE, BODY}) {
                static const char *const kHow[] = {" in the query", " as a cookie", " in the body"};
                SCOPED_TRACE(std::string(row.what) + (known ? ", in the store" : ", unknown") +
                             kHow[how]);
                test_device dev(kDevice);
                write_pages(dev);
                // A record under that number, as a store of an older handler may hold it.
                if (known && !row.key.empty())
                    dev.write_store(R"({"time_create_sec": ")" + std::to_string(uptime) +
                                    R"(", "auth_session": {")" + row.key +
                                    R"(": {}}, "ip_session": {}})");
                const std::string pair = "session_num=" + row.number;
                cgi_result r = how == QUERY    ? dev.run(get_env(pair))
                               : how == COOKIE ? dev.run(with_cookie(get_env("x=1"), pair))
                                               : dev.run(post_env(pair), pair);
                EXPECT_EQ(r.status, 0);
                std::map<std::string, std::string> jar = cookies_set(r);
                json_holder root = dev.store_json();
                json_t *sessions = member(root.get(), "auth_session");
                if (known && row.well_formed) {
                    EXPECT_EQ(jar.count("session_num"), 0u);
                    EXPECT_EQ(json_object_size(sessions), 1u);
                } else {
                    ASSERT_EQ(jar.count("session_num"), 1u);
                    EXPECT_EQ(jar["session_num"].size(), 15u);
                    EXPECT_TRUE(json_is_object(member(sessions, jar["session_num"].c_str())));
                    EXPECT_EQ(json_object_size(sessions), known && !row.key.empty() ? 2u : 1u);
                }
                EXPECT_LT(dev.store().size(), 1024u);
            }
        }
    }

    const std::string l255(255, 'l'), l256(256, 'l');
    struct Credentials {
        std::string login, password;
        bool kept;
    } credentials[] = {
        {l255, "p", true},
        {"admin", l255, true},
        {l256, "p", false},
        {"admin", l256, false},
        // As long as a body that is still decoded allows.
        {std::string((1 << 20) - 64, 'l'), "p", false},
    };
    for (const Credentials &c : credentials) {
        SCOPED_TRACE(std::to_string(c.login.size()) + " " + std::to_string(c.password.size()));
        test_device dev(kDevice);
        write_pages(dev);
        dev.write_store(R"({"time_create_sec": ")" + std::to_string(uptime) +
                        R"(", "auth_session": {"s": {}}, "ip_session": {}})");
        const std::string body =
            "session_num=s&update_login=" + c.login + "&update_password=" + c.password;
        dev.run(post_env(body), body);
        json_holder root = dev.store_json();
        json_t *s = member(root.get(), "auth_session", "s");
        ASSERT_TRUE(json_is_object(s)) << dev.store().substr(0, 200);
        EXPECT_EQ(json_string_value(member(s, "login")) != nullptr, c.kept);
        EXPECT_EQ(json_string_value(member(s, "password")) != nullptr, c.kept);
        EXPECT_EQ(checks_by_login(dev).size(), c.kept ? 1u : 0u);
        EXPECT_LT(dev.store().size(), 2048u);
    }
}

// Logging out by POST with the request token removes the session from the
// store and expires the browser's cookies; the number is worthless from then
// on. A wrong or missing token, or a GET (a link or an <img> of another
// site), logs nobody out.
TEST(SessionAttacks, Logout) {
    struct Row {
        const char *what;
        std::string request; // its session's token is filled in
        bool post, out;
    } rows[] = {
        {"page, right token", "v2_action=logout&tokenget=", true, true},
        {"script, right token", "v2=y&v2_action=logout&tokenget=", true, true},
        {"wrong token", "v2_action=logout&tokenget=1", true, false},
        {"no token", "v2_action=logout", true, false},
        {"GET, right token", "v2_action=logout&tokenget=", false, false},
        {"script GET, right token", "v2=y&v2_action=logout&tokenget=", false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(kDevice);
        write_pages(dev);
        const std::string adm = log_in(dev);
        std::string request = row.request;
        if (request.back() == '=') request += token_of(adm);
        cgi_env env = row.post ? post_env(request, kAdminAddress) : get_env(request, kAdminAddress);
        cgi_result r = dev.run(with_cookie(env, "session_num=" + adm), row.post ? request : "");
        EXPECT_EQ(r.status, 0);
        std::map<std::string, std::string> jar = cookies_set(r);
        json_holder root = dev.store_json();
        if (row.out) {
            if (request.rfind("v2=y", 0) == 0)
                EXPECT_NE(r.body.find("auth: false"), std::string::npos) << r.body;
            else
                EXPECT_EQ(r.body, "login\n");
            EXPECT_EQ(jar["session_num"], "(expired)");
            EXPECT_EQ(jar["current_login"], "(expired)");
            EXPECT_EQ(member(root.get(), "auth_session", adm.c_str()), nullptr);
            EXPECT_FALSE(is_administrator(dev, adm));
        } else {
            EXPECT_EQ(jar.count("session_num"), 0u);
            EXPECT_NE(jar["current_login"], "(expired)");
            EXPECT_EQ(integer(member(root.get(), "auth_session", adm.c_str()), "privilege"), 10);
            EXPECT_TRUE(is_administrator(dev, adm));
        }
    }
}

// Guesses spread over many addresses: each address stays short of its own
// ban, and together they once had the daemon check hundreds of passwords a
// second. All addresses together now get 10 refused checks in a window of
// 180 s; a request with credentials after that gets the ban page with the
// window's seconds left and reaches nothing. Sessions already logged in keep
// working, and no flood that resets the store resets the window.
TEST(SessionAttacks, DistributedGuessingIsBounded) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                        "objects": {"50": {"records": [["2.4 GHz", "home", "wpa2", "6", "1",
                                                        "secret-key"]]}}})");
    write_pages(dev);
    const std::string adm = log_in(dev);
    dev.clear_journal();

    // Nine addresses, each one guess short of its ban.
    for (int a = 1; a <= 9; a++)
        for (int i = 0; i < 4; i++) {
            const std::string body = "update_login=admin&update_password=g" + std::to_string(i);
            dev.run(post_env(body, "192.168.7." + std::to_string(a)), body);
        }
    // Then twelve more at once, the right password among their guesses.
    std::vector<form> forms;
    for (int a = 0; a < 12; a++)
        for (int i = 0; i < 8; i++)
            forms.push_back(login_form(
                "update_login=admin&update_password=" +
                    (a == 11 && i == 7 ? std::string("right") : "h" + std::to_string(a * 8 + i)),
                "192.168.8." + std::to_string(a + 1)));
    int banned = 0;
    for (const cgi_result &r : run_at_once(dev, forms)) banned += r.body == "banned\n";
    EXPECT_EQ(checks_by_login(dev)["admin"], kGuessBudget);
    EXPECT_EQ(banned, 12 * 8);
    json_holder root = dev.store_json();
    const char *key;
    json_t *record;
    json_object_foreach(member(root.get(), "auth_session"), key, record) {
        if (key != adm) {
            EXPECT_NE(integer(record, "privilege"), 10) << key;
        }
    }

    // The administrator who was logged in before goes on.
    EXPECT_TRUE(is_administrator(dev, adm));
    // The owner's own login waits for the window, which a flood of new
    // addresses that resets the store does not end.
    std::vector<cgi_env> flood;
    for (int i = 0; i < 12; i++) flood.push_back(get_env("", "192.168.9." + std::to_string(i + 1)));
    run_at_once(dev, flood);
    dev.clear_journal();
    const std::string body = "update_login=admin&update_password=right";
    cgi_result owner = dev.run(post_env(body, "192.168.0.20"), body);
    EXPECT_EQ(owner.body, "banned\n");
    EXPECT_TRUE(checks_by_login(dev).empty());
    EXPECT_TRUE(is_administrator(dev, adm));

    // Once the window is over, logins are checked again.
    json_holder later = dev.store_json();
    json_t *window = member(later.get(), "guess_window");
    ASSERT_TRUE(json_is_object(window)) << dev.store();
    json_object_set_new(window, "start", json_integer(time(nullptr) - 181));
    char *text = json_dumps(later.get(), JSON_INDENT(1));
    dev.write_store(text);
    free(text);
    dev.clear_journal();
    EXPECT_FALSE(post_login(dev, "192.168.0.20").empty());
    EXPECT_EQ(checks_by_login(dev)["admin"], 1);
}

// The seconds a spent window has left are on the ban page.
TEST(SessionAttacks, SpentBudgetShowsTheWindowsSecondsLeft) {
    test_device dev(kDevice);
    dev.write_web("templates/login_ban_pc", "wait @PARAMS:WAIT_TIME@\n");
    long uptime = atol(read_file("/proc/uptime").c_str());
    dev.write_store(R"({"time_create_sec": ")" + std::to_string(uptime) +
                    R"(", "auth_session": {}, "ip_session": {}, "guess_window": {"start": )" +
                    std::to_string(time(nullptr) - 30) + R"(, "fails": 10}})");
    const std::string body = "update_login=admin&update_password=right";
    cgi_result r = dev.run(post_env(body, "192.168.0.30"), body);
    int left = atoi(r.body.c_str() + 5);
    EXPECT_TRUE(left == 150 || left == 149) << r.body;
    EXPECT_TRUE(checks_by_login(dev).empty());
}

// A number another program on the device's host put in the owner's browser
// (cookies are not kept apart by port): one the handler never issued, or
// one it issued to the attacker. The owner logs in normally; the attacker's
// number opens nothing, from any address.
TEST(SessionAttacks, PlantedNumbersNeverBecomeAdministrators) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                        "objects": {"50": {"records": [["2.4 GHz", "home", "wpa2", "6", "1",
                                                        "secret-key"]]}}})");
    write_pages(dev);
    const char kAttacker[] = "192.168.0.66";
    cgi_env visit = get_env("", kAttacker);
    visit["HTTP_COOKIE"] = "";
    const std::string issued = cookie_of(dev.run(visit), "session_num");
    ASSERT_EQ(issued.size(), 15u);
    for (const std::string &planted : {std::string("FixedByLocalProc42"), issued}) {
        SCOPED_TRACE(planted);
        const std::string body = "update_login=admin&update_password=right";
        cgi_result r =
            dev.run(with_cookie(post_env(body, kAdminAddress), "session_num=" + planted), body);
        EXPECT_EQ(r.body, "start\n");
        const std::string own = cookie_of(r, "session_num");
        ASSERT_EQ(own.size(), 15u) << r.head;
        EXPECT_NE(own, planted);
        EXPECT_TRUE(is_administrator(dev, own));
        json_holder root = dev.store_json();
        EXPECT_EQ(member(root.get(), "auth_session", planted.c_str()), nullptr) << dev.store();
        // The attacker's reads of the Wi-Fi key through the status API.
        cgi_env read = with_cookie(get_env("v2=y&rq=1&res_config_id0=50&res_config_action0=1"
                                           "&res_struct_size0=6&tokenget=" +
                                               token_of(planted),
                                           kAttacker),
                                   "session_num=" + planted);
        read["X_CSRF_TOKEN"] = "qolvi"; // the value of the default build
        EXPECT_EQ(dev.run(read).raw.find("secret-key"), std::string::npos);
        EXPECT_FALSE(is_administrator(dev, planted));
    }
}

// The owner logs in on a number another program put in the browser, one the
// handler issued to that program. Between the login's first store batch and
// its last, the number's record holds the owner's password, not yet found
// good: the store as it is then. The attacker's requests on that number in
// that moment, from another address, of every kind that carries no
// credentials or a login alone (which would be checked with the owner's
// password as stored), or a password of their own that the device refuses,
// make nobody an administrator and move nothing; the owner's login then goes
// through as ever.
TEST(SessionAttacks, PlantedNumberCannotWinTheOwnersLoginMidway) {
    const char kAttacker[] = "192.168.0.66";
    const char kPlanted[] = "PlantedByLocal1";
    cgi_env plain = get_env("", kAttacker);
    cgi_env page = get_env("v2_view=settings.html", kAttacker);
    const std::string poll_body = "v2=y&rq=1&res_config_id0=50&res_config_action0=1"
                                  "&res_struct_size0=6&tokenget=" +
                                  token_of(kPlanted);
    cgi_env poll = post_env(poll_body, kAttacker);
    poll["X_CSRF_TOKEN"] = "qolvi"; // the value of the default build
    const struct {
        const char *name;
        cgi_env env;
        std::string body;
    } requests[] = {
        {"plain GET", plain, ""},
        {"page", page, ""},
        {"status poll", poll, poll_body},
        {"login alone", post_env("update_login=admin", kAttacker), "update_login=admin"},
        {"password alone", post_env("update_password=guess", kAttacker), "update_password=guess"},
        {"onceauth without a password", post_env("onceauth=1", kAttacker), "onceauth=1"},
    };
    for (const auto &request : requests) {
        SCOPED_TRACE(request.name);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                            "objects": {"50": {"records": [["2.4 GHz", "home", "wpa2", "6", "1",
                                                            "secret-key"]]}}})");
        write_pages(dev);
        long uptime = atol(read_file("/proc/uptime").c_str());
        dev.write_store(R"({"time_create_sec": ")" + std::to_string(uptime) +
                        R"(", "auth_session": {")" + kPlanted +
                        R"(": {"login": "admin", "password": "right", "ip_address": ")" +
                        kAdminAddress + R"(", "session_is_update": 1}}, "ip_session": {}})");
        cgi_result r =
            dev.run(with_cookie(request.env, std::string("session_num=") + kPlanted), request.body);
        EXPECT_NE(r.body, "start\n");
        EXPECT_EQ(r.raw.find("secret-key"), std::string::npos);
        EXPECT_EQ(cookie_of(r, "session_num"), "") << r.head;
        json_holder root = dev.store_json();
        const char *number;
        json_t *record;
        json_object_foreach(member(root.get(), "auth_session"), number, record) {
            EXPECT_NE(integer(record, "privilege"), 10) << number << ": " << dev.store();
        }
        // The owner's login, on the same number, ends as it always does.
        const std::string body = "update_login=admin&update_password=right";
        cgi_result own = dev.run(
            with_cookie(post_env(body, kAdminAddress), std::string("session_num=") + kPlanted),
            body);
        EXPECT_EQ(own.body, "start\n");
        const std::string moved = cookie_of(own, "session_num");
        ASSERT_EQ(moved.size(), 15u) << own.head;
        EXPECT_TRUE(is_administrator(dev, moved));
        EXPECT_FALSE(is_administrator(dev, kPlanted));
    }
}

// A password the device refused stays refused, and the login page says so,
// on the requests of that session that follow without credentials; the
// device is not asked again. A client repeating requests on a number of its
// own would otherwise have the device refuse the same password as often as
// it likes, outside the guessing budget: a device that locks an account
// after refusals would lock the owner out. The owner's next login on the
// same number is checked as ever.
TEST(SessionAttacks, RefusedPasswordIsNotCheckedAgain) {
    test_device dev(kDevice);
    write_pages(dev);
    dev.write_web("templates/login_template_pc", "login @PARAMS:loginmes_key@\n");
    const char kGuesser[] = "192.168.0.77";
    const std::string session = post_login(dev, kGuesser, "wrong");
    ASSERT_EQ(session.size(), 15u);
    ASSERT_EQ(checks_by_login(dev)["admin"], 1);
    const std::string cookie = "session_num=" + session;
    for (int i = 0; i < 8; i++) {
        cgi_result r =
            dev.run(with_cookie(get_env(i % 2 ? "v2_view=settings.html" : "", kGuesser), cookie));
        EXPECT_EQ(r.body, "login bad_auth\n");
    }
    EXPECT_EQ(checks_by_login(dev)["admin"], 1) << "the refused password was checked again";
    json_holder root = dev.store_json();
    EXPECT_EQ(integer(member(root.get(), "auth_session", session.c_str()), "privilege"), 255);
    EXPECT_EQ(integer(member(root.get(), "ip_session", kGuesser), "fails"), 1);

    const std::string body = "update_login=admin&update_password=right";
    cgi_result own = dev.run(with_cookie(post_env(body, kGuesser), cookie), body);
    EXPECT_EQ(own.body, "start\n");
    EXPECT_EQ(checks_by_login(dev)["admin"], 2);
}

// A login alone, or onceauth alone, presents no password of its own: it is
// neither stored nor checked, takes nothing from the guessing budget and
// counts nothing against the address. Repeated on a session whose password
// was refused, it would otherwise spend the budget of every address without
// a single new guess, and lock the owner out.
TEST(SessionAttacks, CredentialsWithoutAPasswordAreNone) {
    test_device dev(kDevice);
    write_pages(dev);
    const char kGuesser[] = "192.168.0.78";
    const std::string session = post_login(dev, kGuesser, "wrong");
    ASSERT_EQ(session.size(), 15u);
    const std::string cookie = "session_num=" + session;
    for (const std::string body :
         {"update_login=admin", "update_login=other", "onceauth=1", "onceauth=1&login=admin"})
        for (int i = 0; i < 3; i++) dev.run(with_cookie(post_env(body, kGuesser), cookie), body);
    EXPECT_EQ(checks_by_login(dev)["admin"], 1);
    json_holder root = dev.store_json();
    EXPECT_EQ(integer(member(root.get(), "guess_window"), "fails"), 1) << dev.store();
    EXPECT_EQ(integer(member(root.get(), "ip_session", kGuesser), "fails"), 1);
    EXPECT_EQ(member(root.get(), "ip_session", kGuesser, "is_ban"), nullptr);
    EXPECT_STREQ(json_string_value(member(root.get(), "auth_session", session.c_str(), "login")),
                 "admin");
    EXPECT_EQ(dev.run(with_cookie(
                          post_env("update_login=admin&update_password=right", kAdminAddress), ""),
                      "update_login=admin&update_password=right")
                  .body,
              "start\n");
}

// Credentials in a GET (a link, an <img>, a navigation another site starts,
// which over plain HTTP carries no sign of where it comes from) are neither
// stored nor checked nor counted: the owner's session keeps its password and
// privilege, and five of them ban nobody.
TEST(SessionAttacks, GetsPresentNoCredentials) {
    test_device dev(kDevice);
    write_pages(dev);
    const std::string adm = log_in(dev);
    for (int i = 0; i < 6; i++) {
        cgi_result r = dev.run(with_cookie(
            get_env("update_login=admin&update_password=x" + std::to_string(i) + "&onceauth=1",
                    kAdminAddress),
            "session_num=" + adm));
        EXPECT_EQ(r.body, "start\n");
    }
    json_holder root = dev.store_json();
    // The owner's login opened no window of failures either.
    EXPECT_EQ(member(root.get(), "guess_window"), nullptr) << "credentials were taken";
    EXPECT_STREQ(json_string_value(member(root.get(), "auth_session", adm.c_str(), "password")),
                 "right");
    EXPECT_EQ(integer(member(root.get(), "auth_session", adm.c_str()), "privilege"), 10);
    EXPECT_EQ(integer(member(root.get(), "ip_session", kAdminAddress), "fails"), 0);
    EXPECT_EQ(member(root.get(), "ip_session", kAdminAddress, "is_ban"), nullptr);
}

// The handler's own identity for clients without a session is no client's
// login, whatever password comes with it.
TEST(SessionAttacks, AnonymousIdentityIsNoLogin) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"},
                                     {"login": "anonymous", "password": "xelbrandu"}]})");
    write_pages(dev);
    const std::string body = "update_login=anonymous&update_password=xelbrandu";
    cgi_result r = dev.run(post_env(body, "192.168.0.40"), body);
    EXPECT_EQ(r.body, "login\n");
    EXPECT_EQ(checks_by_login(dev).count("anonymous"), 0u);
    json_holder root = dev.store_json();
    const std::string session = cookie_of(r, "session_num");
    EXPECT_EQ(member(root.get(), "auth_session", session.c_str(), "login"), nullptr);
    EXPECT_EQ(member(root.get(), "auth_session", session.c_str(), "password"), nullptr);
}

// Each browser that logs in and is closed without a logout leaves an
// administrator session. A fifth login removes the oldest, so the store
// never holds more than four and a reset by a count keeps them all.
TEST(SessionAttacks, AtMostFourAdministratorSessions) {
    test_device dev(kDevice);
    write_pages(dev);
    std::vector<std::string> admins;
    for (int i = 0; i < 6; i++)
        admins.push_back(log_in(dev, "192.168.0." + std::to_string(50 + i)));
    json_holder root = dev.store_json();
    int held = 0;
    const char *key;
    json_t *record;
    json_object_foreach(member(root.get(), "auth_session"), key, record) {
        held += integer(record, "privilege") == 10;
    }
    EXPECT_EQ(held, 4);
    EXPECT_FALSE(is_administrator(dev, admins[0]));
    EXPECT_FALSE(is_administrator(dev, admins[1]));
    // Ten new addresses, twice: the store resets, every one of the four stays.
    for (int round = 0; round < 2; round++) {
        std::vector<cgi_env> envs;
        for (int i = 0; i < 10; i++)
            envs.push_back(get_env("", "192.168.10." + std::to_string(round * 10 + i + 1)));
        run_at_once(dev, envs);
        for (int i = 2; i < 6; i++) EXPECT_TRUE(is_administrator(dev, admins[i])) << i;
    }
}

// Cookies another program on the device's host planted in the owner's
// browser (cookies are shared across ports) steer nothing: only the
// interface's own cookies are taken as parameters.
TEST(SessionAttacks, PlantedCookiesSteerNothing) {
    for (const char *planted : {"v2_action=logout", "v2=y", "v2_action=x", "v2_view=other.html",
                                "rs_type=javascript", "check_auth=y"}) {
        SCOPED_TRACE(planted);
        test_device dev(kDevice);
        write_pages(dev);
        dev.write_web("other.html", "other\n");
        const std::string body = "update_login=admin&update_password=right";
        cgi_result login = dev.run(with_cookie(post_env(body, kAdminAddress), planted), body);
        EXPECT_EQ(login.body, "start\n");
        const std::string adm = cookie_of(login, "session_num");
        ASSERT_FALSE(adm.empty()) << login.head;
        cgi_result page =
            dev.run(with_cookie(get_env("", kAdminAddress), "session_num=" + adm + "; " + planted));
        EXPECT_EQ(page.body, "start\n");
        EXPECT_TRUE(is_administrator(dev, adm));
    }
    // Many cookies sent ahead of the session's (a longer path goes first)
    // do not push it out.
    test_device dev(kDevice);
    write_pages(dev);
    const std::string adm = log_in(dev);
    std::string ahead;
    for (int i = 0; i < 25; i++) ahead += "j" + std::to_string(i) + "=1; ";
    EXPECT_EQ(dev.run(with_cookie(get_env("", kAdminAddress), ahead + "session_num=" + adm)).body,
              "start\n");
}

} // namespace
