// Requests that a page of another site makes the browser send, with the
// user's cookies: each is answered as a plain visit of its own session, and
// nothing it carries (query, body, upload) has any effect. The same requests
// from the interface's own pages work as before.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

const char kAdmin[] = "10.0.0.1";
const char kGuest[] = "10.0.0.2";
const char kCsrf[] = "qolvi"; // the value of the default build

// "adm" is a logged-in administrator at kAdmin, "usr" a session of kGuest
// that has not logged in.
std::string store() {
    struct sysinfo si;
    sysinfo(&si);
    return R"({"time_create_sec": ")" + std::to_string(si.uptime) + R"(", "auth_session": {
        "adm": {"login": "admin", "password": "right", "ip_address": "10.0.0.1", "privilege": 10},
        "usr": {"privilege": 0}}, "ip_session": {}})";
}

std::string token_of(const std::string &session) {
    int sum = 0;
    for (char c : session) sum += static_cast<signed char>(c);
    return std::to_string(sum);
}

bool journal_has(const test_device &dev, const std::string &text) {
    for (const std::string &line : dev.journal())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::string member(const test_device &dev, const char *top, const char *key, const char *name) {
    json_holder root = dev.store_json();
    json_t *v = json_object_get(json_object_get(json_object_get(root.get(), top), key), name);
    if (json_is_integer(v)) return std::to_string(json_integer_value(v));
    const char *text = json_string_value(v);
    return text ? text : "(none)";
}

cgi_env post(const std::string &type, const std::string &body, const std::string &remote,
             const std::string &cookie) {
    cgi_env env = get_env("", remote);
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = type;
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    env["HTTP_COOKIE"] = cookie;
    return env;
}

cgi_env with(cgi_env env, const std::string &name, const std::string &value) {
    env[name] = value;
    return env;
}

// Failed logins counted for the address.
int fails(const test_device &dev, const char *address) {
    std::string n = member(dev, "ip_session", address, "fails");
    return n == "(none)" ? 0 : std::stoi(n);
}

// One thing a page may ask for: the request, whether it took effect, and
// the reply it gets when it is answered as a plain visit.
struct action {
    const char *what;
    cgi_env env;
    std::string body;
    std::function<bool(const test_device &, const cgi_result &)> took_effect;
    const char *plain_reply;
    bool never = false; // takes effect from no site at all
};

std::vector<action> actions() {
    const std::string firmware = mp::upload("firmware", "\"fw.bin\"", mp::pattern(10000));
    const std::string config = mp::upload("config", "\"restore.xml\"", "<config/>");
    const std::string login = "update_login=admin&update_password=guess";
    const std::string write = "v2=y&rq=1&res_config_id0=5&res_config_action0=3&res_struct_size0=1"
                              "&res_buf0=changed&tokenget=" +
                              token_of("adm");
    return {
        {"firmware upload", post(mp::kType, firmware, kAdmin, "session_num=adm"), firmware,
         [](const test_device &dev, const cgi_result &) {
             return journal_has(dev, "\"args\":[13,") || journal_has(dev, "\"args\":[11,") ||
                    dev.tmp_exists("firmware.bin");
         },
         "start page\n"},
        {"configuration upload",
         with(post(mp::kType, config, kAdmin, "session_num=adm"), "HTTP_USER_AGENT", "Mozilla/5.0"),
         config,
         [](const test_device &dev, const cgi_result &) {
             return journal_has(dev, "\"args\":[11,");
         },
         "start page\n"},
        {"login form", post("application/x-www-form-urlencoded", login, kGuest, "session_num=usr"),
         login,
         [](const test_device &dev, const cgi_result &) {
             return member(dev, "auth_session", "usr", "login") != "(none)" ||
                    fails(dev, kGuest) > 0;
         },
         "login page\n"},
        // Credentials count only from a POST body, whoever sends a GET.
        {"login in an image's address",
         with(get_env(login, kGuest), "HTTP_COOKIE", "session_num=usr"), "",
         [](const test_device &dev, const cgi_result &) {
             return member(dev, "auth_session", "usr", "login") != "(none)" ||
                    fails(dev, kGuest) > 0;
         },
         "login page\n", true},
        {"login in a planted cookie",
         with(get_env("v2_view=other.html", kGuest), "HTTP_COOKIE",
              "session_num=usr; update_login=admin; update_password=guess"),
         "",
         [](const test_device &dev, const cgi_result &) {
             return member(dev, "auth_session", "usr", "login") != "(none)" ||
                    fails(dev, kGuest) > 0;
         },
         "login page\n", true},
        {"status API write",
         with(post("application/x-www-form-urlencoded", write, kAdmin, "session_num=adm"),
              "X_CSRF_TOKEN", kCsrf),
         write,
         [](const test_device &dev, const cgi_result &) {
             return dev.read_tmp("zezez-device.json").find("changed") != std::string::npos;
         },
         "start page\n"},
        {"backup download",
         with(get_env("v2_action=givemeconfig&tokenget=" + token_of("adm"), kAdmin), "HTTP_COOKIE",
              "session_num=adm"),
         "",
         [](const test_device &dev, const cgi_result &r) {
             return !dev.tmp_exists("config.xml") ||
                    r.raw.find("Content-disposition") != std::string::npos;
         },
         "start page\n"},
        // A link from another site still opens the interface, at its start.
        {"navigation to a page",
         with(get_env("v2_view=other.html", kAdmin), "HTTP_COOKIE", "session_num=adm"), "",
         [](const test_device &, const cgi_result &r) { return r.body == "other page\n"; },
         "start page\n"},
    };
}

TEST(CrossSite, ForeignPagesAskForNothing) {
    struct headers {
        const char *what;
        const char *site, *origin, *referer; // null: not sent
        bool cross;
    };
    const headers rows[] = {
        {"no headers (scripts, older clients)", nullptr, nullptr, nullptr, false},
        {"Sec-Fetch-Site same-origin", "same-origin", nullptr, nullptr, false},
        {"Sec-Fetch-Site none (typed address)", "none", nullptr, nullptr, false},
        {"Sec-Fetch-Site decides over Origin", "same-origin", "http://evil.example", nullptr,
         false},
        {"Origin of this host", nullptr, "http://192.168.0.1", nullptr, false},
        {"Origin in other case and scheme", nullptr, "HTTPS://192.168.0.1", nullptr, false},
        {"Origin decides over Referer", nullptr, "http://192.168.0.1", "http://evil.example/page",
         false},
        {"Referer of this host", nullptr, nullptr, "http://192.168.0.1/zezez.cgi?v2_view=x", false},
        {"empty headers tell nothing", "", "", "", false},
        {"Sec-Fetch-Site cross-site", "cross-site", nullptr, nullptr, true},
        {"Sec-Fetch-Site same-site (another port)", "same-site", nullptr, nullptr, true},
        {"Sec-Fetch-Site decides over a same Origin", "cross-site", "http://192.168.0.1", nullptr,
         true},
        {"Origin null", nullptr, "null", nullptr, true},
        {"Origin of another host", nullptr, "http://evil.example", nullptr, true},
        {"Origin of another port", nullptr, "http://192.168.0.1:8080", nullptr, true},
        {"Origin that only begins with the host", nullptr, "http://192.168.0.1.evil.example",
         nullptr, true},
        {"Referer of another host", nullptr, nullptr, "http://evil.example/?h=192.168.0.1", true},
        {"Referer naming no host", nullptr, nullptr, "192.168.0.1/zezez.cgi", true},
    };
    for (const headers &row : rows) {
        for (const action &a : actions()) {
            SCOPED_TRACE(std::string(row.what) + ": " + a.what);
            test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                                "procedures": {"11": 20},
                                "objects": {"5": {"records": [["a"]]}}})");
            dev.write_store(store());
            dev.write_web("index.html", "start page\n");
            dev.write_web("other.html", "other page\n");
            dev.write_web("templates/login_template_pc", "login page\n");
            dev.write_tmp("config.xml", "<config/>");
            cgi_env env = a.env;
            if (row.site) env["HTTP_SEC_FETCH_SITE"] = row.site;
            if (row.origin) env["HTTP_ORIGIN"] = row.origin;
            if (row.referer) env["HTTP_REFERER"] = row.referer;
            cgi_result r = dev.run(env, a.body);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(a.took_effect(dev, r), !row.cross && !a.never) << r.raw;
            if (row.cross) {
                EXPECT_EQ(r.body, a.plain_reply);
                // No upload reached the tmp dir, not even for a moment that
                // outlived the request, and the session kept its cookie.
                EXPECT_FALSE(dev.tmp_exists("fw.bin"));
                EXPECT_FALSE(dev.tmp_exists("restore.xml"));
                EXPECT_EQ(r.raw.find("Set-Cookie: session_num="), std::string::npos);
            }
        }
    }
}

// The same page set up with one Host: what a browser sends to the interface
// under that name. To a page whose name was pointed at the device (DNS
// rebinding) the interface is its own origin, so only the Host tells.
TEST(CrossSite, HostsOtherThanTheDevicesAreOtherSites) {
    struct hosts {
        const char *host; // null: not sent
        bool cross;
        bool two_names; // the handler built with "my.router,Router.Home"
    };
    const hosts rows[] = {
        {"192.168.0.1", false, false},
        {"192.168.0.1:8080", false, false},
        {"10.20.30.40", false, false}, // any address: a name is what a rebinding needs
        {"[fd00::1]:8080", false, false},
        {"[::1]", false, false},
        {"[::ffff:192.168.0.1]", false, false},
        {"localhost:8080", false, false},
        {"LocalHost", false, false},
        {"my.router", false, false},
        {"MY.ROUTER.", false, false},
        {"my.router:80", false, false},
        {nullptr, false, false}, // no browser leaves it out
        {"evil.test", true, false},
        {"evil.test:8080", true, false},
        {"my.router.evil.test", true, false},
        {"evil-my.router", true, false},
        {"my.router..", true, false},
        {"localhost.evil.test", true, false},
        {"192.168.0.1.nip.io", true, false},
        {"0x7f.1", true, false},
        {"192.168.1", true, false},
        {"fd00::1", true, false}, // an IPv6 address without brackets
        {"[fd00::1", true, false},
        {"[fd00::1]x", true, false},
        {"[my.router]", true, false},
        {":8080", true, false},
        {"Router.Home", true, false}, // a name only the other build has
        {"router.home:8080", false, true},
        {"ROUTER.HOME.", false, true},
        {"my.router", false, true},
        {"192.168.0.1", false, true},
        {"router.home.evil.test", true, true},
        {"evil.test", true, true},
    };
    for (const hosts &row : rows) {
        for (const action &a : actions()) {
            const std::string host = row.host ? row.host : "(none)";
            SCOPED_TRACE(host + (row.two_names ? " (two names)" : "") + ": " + a.what);
            test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                                "procedures": {"11": 20},
                                "objects": {"5": {"records": [["a"]]}}})");
            if (row.two_names) dev.use_handler(ZEZEZ_NAMES_CGI_PATH);
            dev.write_store(store());
            dev.write_web("index.html", "start page\n");
            dev.write_web("other.html", "other page\n");
            dev.write_web("templates/login_template_pc", "login page\n");
            dev.write_tmp("config.xml", "<config/>");
            cgi_env env = a.env;
            // What a browser sends from a page of the origin it talks to.
            env["HTTP_SEC_FETCH_SITE"] = "same-origin";
            if (row.host) {
                env["HTTP_HOST"] = row.host;
                env["HTTP_ORIGIN"] = "http://" + host;
            } else {
                env.erase("HTTP_HOST");
            }
            cgi_result r = dev.run(env, a.body);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(a.took_effect(dev, r), !row.cross && !a.never) << r.raw;
            if (row.cross) {
                EXPECT_EQ(r.body, a.plain_reply);
                EXPECT_FALSE(dev.tmp_exists("fw.bin"));
                EXPECT_FALSE(dev.tmp_exists("restore.xml"));
            }
        }
    }
}

// Every cookie the handler sets, the expiring ones of a logout too, belongs
// to the whole interface and is not sent with the images, forms and scripts
// of another site's pages.
TEST(CrossSite, EveryCookieStaysWithTheSite) {
    const std::string tail = "; Path=/; SameSite=Lax";
    const std::string expired = "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT" + tail;
    const std::string login = "update_login=admin&update_password=right";
    const std::string logout = "v2_action=logout&tokenget=" + token_of("adm");
    const std::string banned = "10.0.0.9";
    struct step {
        const char *what;
        cgi_env env;
        std::string body;
        std::vector<std::string> lines; // "session_num=" alone stands for any new number
    };
    const step steps[] = {
        {"login of a new client",
         post("application/x-www-form-urlencoded", login, kGuest, ""),
         login,
         {"Set-Cookie: session_num=", "Set-Cookie: current_login=admin" + tail,
          "Set-Cookie: user_ip=" + std::string(kGuest) + tail}},
        {"page of a session",
         with(get_env("", kGuest), "HTTP_COOKIE", "session_num=adm"),
         "",
         {"Set-Cookie: current_login=admin" + tail,
          "Set-Cookie: user_ip=" + std::string(kGuest) + tail}},
        {"ban page",
         post("application/x-www-form-urlencoded", login, banned, ""),
         login,
         {"Set-Cookie: session_num="}},
        {"logout",
         post("application/x-www-form-urlencoded", logout, kAdmin, "session_num=adm"),
         logout,
         {"Set-Cookie: session_num" + expired, "Set-Cookie: current_login" + expired,
          "Set-Cookie: user_ip=" + std::string(kAdmin) + tail}},
    };
    for (const step &st : steps) {
        SCOPED_TRACE(st.what);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}]})");
        std::string ban =
            R"({"fails": 5, "is_ban": 1, "ban_time": )" + std::to_string(time(nullptr) - 30) + "}";
        std::string planted = store();
        planted.replace(planted.find(R"("ip_session": {})"), 16,
                        R"("ip_session": {")" + banned + R"(": )" + ban + "}");
        dev.write_store(planted);
        dev.write_web("index.html", "start page\n");
        dev.write_web("templates/login_template_pc", "login page\n");
        dev.write_web("templates/login_ban_pc", "ban page\n");
        cgi_result r = dev.run(st.env, st.body);
        std::vector<std::string> lines;
        for (const std::string &h : r.headers) {
            if (h.rfind("Set-Cookie: ", 0) != 0) continue;
            EXPECT_GE(h.size(), tail.size());
            EXPECT_EQ(h.substr(h.size() - std::min(h.size(), tail.size())), tail) << h;
            // A new session number is random: only its name is compared.
            lines.push_back(h.rfind("Set-Cookie: session_num=", 0) == 0 &&
                                    h.find("Expires") == std::string::npos
                                ? "Set-Cookie: session_num="
                                : h);
        }
        // In the order of a hash table: compared as sets.
        std::vector<std::string> expected = st.lines;
        std::sort(lines.begin(), lines.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(lines, expected) << r.head;
    }
}

// A foreign page's request without a session cookie is the plain visit of a
// client without a session: it shares the service session and makes no new
// one, whose cookie would replace the user's own.
TEST(CrossSite, WithoutCookiesNoSessionIsMade) {
    // The browser withholds the session cookie (SameSite) but may send
    // others, or a number that is not the handler's or no longer in the store.
    for (const char *cookie : {"(none)", "", "cookie_lang=eng", "session_num=bad!number",
                               "session_num=NotInTheStore1"}) {
        SCOPED_TRACE(cookie);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}]})");
        dev.write_store(store());
        dev.write_web("templates/login_template_pc", "login page\n");
        const std::string body = "update_login=admin&update_password=guess";
        cgi_env env = post("application/x-www-form-urlencoded", body, kGuest, cookie);
        if (std::string(cookie) == "(none)") env.erase("HTTP_COOKIE");
        env["HTTP_ORIGIN"] = "null";
        cgi_result r = dev.run(env, body);
        EXPECT_EQ(r.body, "login page\n");
        EXPECT_EQ(r.raw.find("Set-Cookie: session_num="), std::string::npos) << r.head;
        json_holder root = dev.store_json();
        json_t *sessions = json_object_get(root.get(), "auth_session");
        EXPECT_EQ(json_object_size(sessions), 3u) << dev.store(); // adm, usr, service_session
        EXPECT_NE(json_object_get(sessions, "service_session"), nullptr);
        EXPECT_EQ(fails(dev, kGuest), 0);
    }
}

} // namespace
