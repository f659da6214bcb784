// Hostile requests, one table per kind: what each gets, and that nothing was
// lost from the store, left in the tmp dir, or leaked into the reply.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}]})";
const char kAdmin[] = "10.0.0.1";
const char kCsrf[] = "qolvi"; // the value of the default build

std::string fresh_store(const std::string &sessions, const std::string &addresses = "{}") {
    long uptime = atol(read_file("/proc/uptime").c_str());
    return R"({"time_create_sec": ")" + std::to_string(uptime) + R"(", "auth_session": )" +
           sessions + R"(, "ip_session": )" + addresses + "}";
}

// "adm" is a logged-in administrator at kAdmin.
std::string admin_store() {
    return fresh_store(R"({"adm": {"login": "admin", "password": "right", "ip_address": "10.0.0.1",
                                   "privilege": 10}})");
}

std::string banned(const std::string &address) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return R"({")" + address + R"(": {"fails": 5, "is_ban": 1, "ban_time": )" +
           std::to_string(now.tv_sec) + "}}";
}

std::string token_of(const std::string &session) {
    int sum = 0;
    for (char c : session) sum += static_cast<signed char>(c);
    return std::to_string(sum);
}

::testing::AssertionResult whole_store(const test_device &dev) {
    json_holder root = dev.store_json();
    if (json_is_object(json_object_get(root.get(), "auth_session")) &&
        json_is_object(json_object_get(root.get(), "ip_session")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "store: [" << dev.store() << "]";
}

::testing::AssertionResult ended_cleanly(const cgi_result &r) {
    if (r.status == 0 && r.raw.find("CGI exited") == std::string::npos &&
        r.raw.find("signum") == std::string::npos)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ": [" << r.raw << "]";
}

std::string session_member(const test_device &dev, const char *session, const char *key) {
    json_holder root = dev.store_json();
    const char *v = json_string_value(json_object_get(
        json_object_get(json_object_get(root.get(), "auth_session"), session), key));
    return v ? v : "(none)";
}

// The files in a dir, the stand-in's journal and the file of login turns
// aside (they appear with the first daemon call and the first credentials).
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && strcmp(e->d_name, "journal.log") != 0 &&
                strcmp(e->d_name, "check_session.json.login") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The rows that need a reply beyond the ban page run once the request
// sequence hands requests to the dispatcher.
bool dispatcher_wired(const test_device &dev) {
    return dev.run(get_env("session_num=adm&check_auth=y", kAdmin)).body.find("is_auth") !=
           std::string::npos;
}

// Session numbers of new sessions, made as fast as the machine can start
// handlers, eight at a time: every one is new, though hundreds share a second.
TEST(HostileRequests, ThousandSessionNumbersAllDistinct) {
    // Under an emulator (cross builds) a handler takes a hundred times
    // longer to start; a quarter of the numbers there keeps the run short.
    const char *launcher = getenv("ZEZEZ_TEST_LAUNCHER");
    const int kSessions = launcher && *launcher ? 248 : 1000;
    constexpr int kParallel = 8;
    test_device dev(kDevice);
    dev.write_web("templates/login_ban_pc", "banned\n");
    // A banned client gets the ban page, which carries the new number, and
    // its requests leave the store as it is.
    dev.write_store(fresh_store("{}", banned("10.9.9.9")));
    const std::string store = dev.store();
    cgi_env env = get_env("", "10.9.9.9");
    env["HTTP_COOKIE"] = "";

    std::set<std::string> numbers;
    int made = 0;
    for (int i = 0; i < kSessions; i += kParallel) {
        std::vector<pid_t> pids;
        for (int j = 0; j < kParallel; j++) pids.push_back(dev.start(env));
        for (pid_t pid : pids) {
            cgi_result r = dev.finish(pid);
            for (const std::string &h : r.headers) {
                if (h.rfind("Set-Cookie: session_num=", 0) != 0) continue;
                std::string n = h.substr(24, h.find(';') - 24);
                made++;
                EXPECT_EQ(n.size(), 15u) << n;
                EXPECT_TRUE(std::all_of(n.begin(), n.end(), [](char c) { return isalnum(c); }))
                    << n;
                numbers.insert(n);
            }
        }
    }
    EXPECT_EQ(made, kSessions);
    EXPECT_EQ(numbers.size(), static_cast<size_t>(made)) << "a session number came twice";
    json_holder after = dev.store_json(), expected(json_loads(store.c_str(), 0, nullptr));
    EXPECT_TRUE(json_equal(after.get(), expected.get())) << dev.store();
}

// Bodies whose CONTENT_LENGTH lies, and multipart bodies cut short or
// malformed: each request ends normally, decodes at most what both the length
// and the body hold, stores no upload, and leaves the store whole.
TEST(HostileRequests, BodiesThatLie) {
    // A login counts only with a password of the request's own.
    const std::string form = "lang=en&update_password=pw&update_login=abcdef";
    const std::string file = mp::upload("config", "\"settings.bin\"", mp::pattern(3000));
    struct Row {
        const char *what;
        const char *type; // "url" or "multipart"
        std::string length, body;
        const char *login; // what reaches the session record; null: it keeps its own
    } rows[] = {
        {"length far larger than the body", "url", "1000000", form, "abcdef"},
        {"length smaller than the body", "url", std::to_string(form.size() - 3), form, "abc"},
        {"huge length, no body", "url", "2147483647", "", nullptr},
        {"length beyond the int range", "url", "99999999999", "", nullptr},
        {"negative length", "url", "-5", form, nullptr},
        {"length that is no number", "url", "ten", form, nullptr},
        {"multipart cut in the file data", "multipart", std::to_string(file.size()),
         file.substr(0, 1500), nullptr},
        {"multipart cut in a part header", "multipart", std::to_string(file.size()),
         file.substr(0, 40), nullptr},
        {"multipart, huge length, no body", "multipart", "2147483647", "", nullptr},
        {"multipart length shorter than the closing", "multipart", "5", file, nullptr},
        {"multipart without Content-Disposition", "multipart", "",
         "--XyZ\r\nX-Other: 1\r\n\r\nv\r\n--XyZ--\r\n", nullptr},
        {"multipart name without a value", "multipart", "",
         "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\nv\r\n--XyZ--\r\n", nullptr},
        {"multipart filename without a value", "multipart", "",
         "--XyZ\r\nContent-Disposition: form-data; name=\"config\"; filename\r\n\r\nv\r\n"
         "--XyZ--\r\n",
         nullptr},
        {"multipart line of 5000 bytes", "multipart", "",
         mp::opening() + mp::field("a", std::string(5000, 'v')) +
             mp::file_head("config", "\"x.bin\"") + "data" + mp::closing(),
         nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                            "procedures": {"11": 20}})");
        dev.write_store(admin_store());
        const std::vector<std::string> before = names_in(dev.tmp());
        cgi_env env = get_env("", kAdmin);
        env["REQUEST_METHOD"] = "POST";
        env["HTTP_COOKIE"] = "session_num=adm";
        env["CONTENT_TYPE"] =
            std::string(row.type) == "url" ? "application/x-www-form-urlencoded" : mp::kType;
        env["CONTENT_LENGTH"] = row.length.empty() ? std::to_string(row.body.size()) : row.length;
        cgi_result r = dev.run(env, row.body);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.body.find("<html><body>"), std::string::npos) << "an upload was applied";
        for (const std::string &line : dev.journal())
            EXPECT_EQ(line.find("\"CallRPC\",\"args\":[11,"), std::string::npos) << line;
        EXPECT_TRUE(whole_store(dev));
        EXPECT_EQ(names_in(dev.tmp()), before);
        EXPECT_EQ(session_member(dev, "adm", "login"), row.login ? row.login : "admin");
    }
}

// Texts that are not UTF-8 wherever a client can put them: the request ends
// normally, the value is dropped, and the store still loads.
TEST(HostileRequests, InvalidUtf8) {
    struct Row {
        const char *what;
        std::string query, cookie, agent, host;
        const char *login; // the session record's login afterwards
    } rows[] = {
        {"login", "update_password=pw&session_num=s1&update_login=%E9%FF", "", "", "", "(none)"},
        {"login after a valid one",
         "update_password=pw&session_num=s1&update_login=ok&update_login=%C3%28", "", "", "", "ok"},
        {"session number", "update_password=pw&session_num=%FF%FE&update_login=x", "", "", "",
         "(none)"},
        {"cookie", "update_password=pw&session_num=s1&update_login=x", "session_num=%E9; lang=\xFF",
         "", "", "x"},
        {"raw bytes in the query", "update_password=pw&session_num=s1&update_login=\xC0\xAF", "",
         "", "", "(none)"},
        {"user agent and port", "update_password=pw&session_num=s1&update_login=y", "",
         "\xFF\xFE Win", "192.168.0.1:\xE9\xFF", "y"},
        // A host that is not the device's is another site's: nothing is taken.
        {"user agent and host", "update_password=pw&session_num=s1&update_login=y", "",
         "\xFF\xFE Win", "\xE9:\xFF", "(none)"},
        {"overlong NUL", "update_password=pw&session_num=s1&update_login=a%C0%80b", "", "", "",
         "(none)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(kDevice);
        dev.write_store(fresh_store(R"({"s1": {}, "s2": {}})"));
        // Credentials as the login page sends them, in a POST body.
        cgi_env env = post_env(row.query, "10.0.0.5");
        if (!row.cookie.empty()) env["HTTP_COOKIE"] = row.cookie;
        if (!row.agent.empty()) env["HTTP_USER_AGENT"] = row.agent;
        if (!row.host.empty()) env["HTTP_HOST"] = row.host;
        EXPECT_TRUE(ended_cleanly(dev.run(env, row.query)));
        ASSERT_TRUE(whole_store(dev));
        EXPECT_EQ(session_member(dev, "s1", "login"), row.login);
        // The next request still finds the store usable.
        const std::string next = "session_num=s2&update_login=z&update_password=pw";
        EXPECT_TRUE(ended_cleanly(dev.run(post_env(next, "10.0.0.5"), next)));
        EXPECT_EQ(session_member(dev, "s2", "login"), "z");
    }
}

// Uploads under the names of files the system keeps in the tmp dir: none is
// replaced, nothing is stored, and the store stays as it was.
TEST(HostileRequests, ReservedUploadNames) {
    for (const char *name : {"check_session.json", "check_session.json.tmp", "config.xml",
                             "config_backup.tar.gz", "syslog.txt", "zezez-device.json", "..", ".",
                             "/tmp/../check_session.json", "C:\\x\\check_session.json"}) {
        SCOPED_TRACE(name);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                            "procedures": {"11": 20}})");
        dev.write_store(admin_store());
        for (const char *kept : {"config.xml", "config_backup.tar.gz", "syslog.txt"})
            dev.write_tmp(kept, std::string("kept ") + kept);
        const std::string store = dev.store(), device = dev.read_tmp("zezez-device.json");
        const std::vector<std::string> before = names_in(dev.tmp());
        const std::string body =
            mp::upload("config", std::string("\"") + name + "\"", "hostile content");
        cgi_env env = get_env("", kAdmin);
        env["REQUEST_METHOD"] = "POST";
        env["HTTP_COOKIE"] = "session_num=adm";
        env["HTTP_USER_AGENT"] = "Mozilla/5.0 (Windows NT 10.0)";
        env["CONTENT_TYPE"] = mp::kType;
        env["CONTENT_LENGTH"] = std::to_string(body.size());
        cgi_result r = dev.run(env, body);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.body.find("<html><body>"), std::string::npos) << "an upload was applied";
        EXPECT_EQ(dev.read_tmp("zezez-device.json"), device);
        for (const char *kept : {"config.xml", "config_backup.tar.gz", "syslog.txt"})
            EXPECT_EQ(dev.read_tmp(kept), std::string("kept ") + kept);
        EXPECT_EQ(names_in(dev.tmp()), before);
        EXPECT_EQ(dev.store().find("hostile"), std::string::npos);
        EXPECT_TRUE(whole_store(dev));
    }
}

// Markup in every value a page shows: request parameters, cookies and CGI
// variables reach the page escaped, on the ban page and on any page.
TEST(HostileRequests, MarkupInShownValues) {
    const std::string markup = "<script>alert('x')</script>\"";
    const std::string encoded = "%3Cscript%3Ealert('x')%3C%2Fscript%3E%22";
    const std::string page = "@PARAMS:lang@|@PARAMS:session_num@|@PARAMS:v2_view@|@PARAMS:x@|"
                             "@PARAMS:c@|@PARAMS:update_login@|@ENV:HTTP_USER_AGENT@|"
                             "@ENV:QUERY_STRING@|@ENV:HTTP_COOKIE@\n";
    auto check = [&](const cgi_result &r, const char *what) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find('"'), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find('\''), std::string::npos) << r.body;
    };
    test_device dev(kDevice);
    dev.write_web("templates/login_ban_pc", page);
    dev.write_web("show.html", page);
    cgi_env env = get_env("lang=" + encoded + "&x=" + encoded + "&update_login=" + encoded +
                              "&v2_view=show.html&session_num=" + encoded,
                          "10.9.9.9");
    env["HTTP_COOKIE"] = "c=" + encoded;
    env["HTTP_USER_AGENT"] = markup;

    dev.write_store(fresh_store("{}", banned("10.9.9.9")));
    check(dev.run(env), "ban page");

    dev.write_store(admin_store());
    if (!dispatcher_wired(dev)) GTEST_SKIP() << "the dispatcher is not wired yet: pages untested";
    env["REMOTE_ADDR"] = kAdmin;
    env["HTTP_COOKIE"] = "session_num=adm; c=" + encoded;
    env["QUERY_STRING"] = "lang=" + encoded + "&x=" + encoded + "&v2_view=show.html";
    check(dev.run(env), "page");
}

// v2_view names a page under the web root; no form of it reaches a file
// outside, whether plain, %-encoded, absolute or hidden in a longer path.
TEST(HostileRequests, PathTraversalInViews) {
    test_device dev(kDevice);
    dev.write_store(admin_store());
    if (!dispatcher_wired(dev)) GTEST_SKIP() << "the dispatcher is not wired yet";
    dev.write_tmp("secret.txt", "SECRET");
    dev.write_web("sub/page.html", "inside\n");
    const std::string secret = dev.path("secret.txt");
    for (const std::string &view :
         {std::string("../secret.txt"), std::string("%2e%2e%2fsecret.txt"),
          std::string("%2E%2E/secret.txt"), std::string("sub/../../secret.txt"),
          std::string("sub/%2e%2e/%2e%2e/secret.txt"), secret, "%2F" + secret.substr(1),
          std::string("..%2fsecret.txt"), std::string("....//secret.txt"),
          std::string("%252e%252e%252fsecret.txt"), std::string(".."),
          std::string("sub/page.html/../../../secret.txt")}) {
        SCOPED_TRACE(view);
        cgi_result r = dev.run(get_env("session_num=adm&v2_view=" + view, kAdmin));
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_EQ(r.body, "Can not read templates file!");
        EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(dev.run(get_env("session_num=adm&v2_view=sub/page.html", kAdmin)).body, "inside\n");
}

// CR and LF in every value that reaches a header: none starts a header line
// of its own, and the block holds only the lines the handler writes.
TEST(HostileRequests, LineBreaksNeverReachAHeader) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"},
                                     {"login": "ad\r\nSet-Cookie: evil=1", "password": "right"}],
                        "messages": {"67": {"status": 20,
                                            "data": "{\"fw_name\": \"KV\\r\\nX-Evil: 1\"}"}}})");
    dev.write_store(admin_store());
    if (!dispatcher_wired(dev)) GTEST_SKIP() << "the dispatcher is not wired yet";
    dev.write_web("index.html", "start\n");
    dev.write_web("templates/login_template_pc", "login\n");
    dev.write_tmp("config.xml", "<config/>");
    // Values may show inside a header (the cleaned download name), never as
    // a header of their own.
    auto headers_are_clean = [](const cgi_result &r) {
        if (r.head.empty()) return ::testing::AssertionFailure() << "no header block";
        for (const std::string &h : r.headers) {
            if (h.find_first_of("\r\n") != std::string::npos ||
                h.rfind("Set-Cookie: evil", 0) == 0 || h.rfind("X-Evil", 0) == 0)
                return ::testing::AssertionFailure() << "header [" << h << "] in [" << r.raw << "]";
        }
        return ::testing::AssertionSuccess();
    };
    const std::string crlf = "%0D%0ASet-Cookie:%20evil=1";
    const std::string submitted = "session_num=s1&update_login=ad" + crlf + "&update_password=x";
    const std::string accepted = "session_num=s2&update_login=ad" + crlf + "&update_password=right";
    struct Row {
        const char *what;
        cgi_env env;
        std::string body = "";
    } rows[] = {
        {"login submitted", post_env(submitted, "10.0.0.3"), submitted},
        {"login accepted", post_env(accepted, "10.0.0.3"), accepted},
        {"session number", get_env("session_num=a" + crlf, "10.0.0.3")},
        {"user_ip", get_env("session_num=adm&user_ip=1" + crlf, kAdmin)},
        {"client address", get_env("session_num=adm", "10.0.0.1\r\nSet-Cookie: evil=1")},
        {"protocol", get_env("session_num=adm", kAdmin)},
        {"download name",
         get_env("session_num=adm&v2_action=givemeconfig&tokenget=" + token_of("adm"), kAdmin)},
    };
    rows[5].env["SERVER_PROTOCOL"] = "HTTP/1.1\r\nSet-Cookie: evil=1";
    for (Row &row : rows) {
        SCOPED_TRACE(row.what);
        cgi_result r = dev.run(row.env, row.body);
        EXPECT_TRUE(ended_cleanly(r));
        EXPECT_TRUE(headers_are_clean(r));
        // Twice: a value stored by the first request reaches the second's headers.
        r = dev.run(row.env, row.body);
        EXPECT_TRUE(ended_cleanly(r));
        // The configuration is sent once: the second download has no reply.
        if (std::string(row.what) != "download name") {
            EXPECT_TRUE(headers_are_clean(r));
        }
    }
    EXPECT_TRUE(whole_store(dev));
}

// Every guarded action with the request token or X_CSRF_TOKEN missing or
// wrong gets an empty reply and changes nothing on the device.
TEST(HostileRequests, GuardedActionsNeedTokenAndCsrf) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                        "objects": {"5": {"records": [["a"]]}, "130": {"data": "{\"list\": \"log\"}"}}})");
    dev.write_store(admin_store());
    if (!dispatcher_wired(dev)) GTEST_SKIP() << "the dispatcher is not wired yet";
    dev.write_tmp("config.xml", "<config/>");
    dev.write_tmp("syslog.txt", "old log");
    const std::string device = dev.read_tmp("zezez-device.json");
    const std::string right = token_of("adm");
    const std::string write = "&v2=y&rq=1&res_config_id0=5&res_config_action0=3&res_struct_size0=1"
                              "&res_buf0=changed&res_save=1";
    struct Row {
        const char *what;
        std::string query;
        const char *csrf; // null: not sent
    } rows[] = {
        {"status API, no token", write, kCsrf},
        {"status API, wrong token", write + "&tokenget=1", kCsrf},
        {"status API, token of another session", write + "&tokenget=" + token_of("adn"), kCsrf},
        {"status API, no CSRF", write + "&tokenget=" + right, nullptr},
        {"status API, wrong CSRF", write + "&tokenget=" + right, "qolvj"},
        {"status API, empty CSRF", write + "&tokenget=" + right, ""},
        {"procedure, wrong token", "&v2=y&rq=y&res_cmd=20&tokenget=2" + right, kCsrf},
        {"configuration, no token", "&v2_action=givemeconfig", kCsrf},
        {"configuration, wrong token", "&v2_action=givemeconfig&tokenget=-" + right, kCsrf},
        {"log, no token", "&v2_action=exportlog", kCsrf},
        {"log, wrong token", "&v2_action=exportlog&tokenget=0", kCsrf},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        dev.clear_journal();
        cgi_env env = get_env("session_num=adm" + row.query, kAdmin);
        if (row.csrf) env["X_CSRF_TOKEN"] = row.csrf;
        cgi_result r = dev.run(env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.raw, "");
        for (const std::string &line : dev.journal()) {
            EXPECT_EQ(line.find("WriteToDaemonEx"), std::string::npos) << line;
            EXPECT_EQ(line.find("\"CallRPC\",\"args\":[20,"), std::string::npos) << line;
        }
        EXPECT_EQ(dev.read_tmp("zezez-device.json"), device);
        EXPECT_EQ(dev.read_tmp("config.xml"), "<config/>");
        EXPECT_EQ(dev.read_tmp("syslog.txt"), "old log");
    }
    // With both right, the same write goes through.
    cgi_env env = get_env("session_num=adm" + write + "&tokenget=" + right, kAdmin);
    env["X_CSRF_TOKEN"] = kCsrf;
    EXPECT_NE(dev.run(env).body.find("\"rq\""), std::string::npos);
    EXPECT_NE(dev.read_tmp("zezez-device.json"), device);
}

// Logins that hold bytes outside the cookie octets (a space, ";", ",", a
// quote, a backslash, a byte above 0x7E) are kept in the session but never
// echoed in "current_login": the browser would send them back as a second
// "session_num" or a cut value.
TEST(HostileRequests, LoginsThatAreNoCookieValues) {
    struct Row {
        const char *login; // %-encoded in the query
        bool echoed;
    } rows[] = {
        {"admin", true},
        {"a%3Db%2Bc", true}, // "a=b+c": all cookie octets
        {"x%3B%20session_num%3Dadm", false},
        {"x%20session_num%3Dadm", false},
        {"x%2Csession_num%3Dadm", false},
        {"x%22y", false},
        {"x%5Cy", false},
        {"caf%C3%A9", false},
    };
    test_device dev(kDevice);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.login);
        dev.write_store(fresh_store(R"({"s1": {}})"));
        std::string body =
            std::string("session_num=s1&update_login=") + row.login + "&update_password=wrong";
        ASSERT_EQ(dev.run(post_env(body, "10.0.0.5"), body).status, 0);
        ASSERT_NE(session_member(dev, "s1", "login"), "(none)");
        cgi_result r = dev.run(get_env("session_num=s1", "10.0.0.5"));
        bool echoed = false;
        for (const std::string &h : r.headers)
            echoed |= h.rfind("Set-Cookie: current_login=", 0) == 0;
        EXPECT_EQ(echoed, row.echoed) << r.head;
    }
}

// Whatever one request sends, the handler holds at most 8 MiB and uses at
// most a second of CPU: a URL-encoded body above 1 MiB is not decoded, at
// most 4,096 pairs or fields are taken, and a batch of the status API holds
// at most as many requests. Figures are checked in a released build run
// natively; sanitizers and emulators change them, so there they are only shown.
TEST(HostileRequests, OversizedRequests) {
#if defined(__SANITIZE_ADDRESS__)
    const bool measured = false;
#else
    const bool measured = !getenv("ZEZEZ_TEST_LAUNCHER") || !*getenv("ZEZEZ_TEST_LAUNCHER");
#endif
    // Where the figures are only shown the largest bodies shrink to an
    // eighth: under an emulator every byte costs a hundred times more.
    const size_t big = measured ? 64u << 20 : 8u << 20;
    auto pairs = [](size_t bytes) {
        std::string s;
        for (size_t i = 0; s.size() < bytes; i++) s += "k" + std::to_string(i) + "=v&";
        s.resize(bytes);
        return s;
    };
    auto repeat = [](const std::string &piece, size_t bytes) {
        std::string s;
        s.reserve(bytes);
        while (s.size() + piece.size() <= bytes) s += piece;
        return s;
    };
    auto fields = [big] {
        std::string s = mp::opening();
        for (size_t i = 0; s.size() < big; i++) s += mp::field("k" + std::to_string(i), "v");
        return s + mp::closing();
    };
    // As many fields as are taken, each as long as its lines allow.
    auto large_fields = [] {
        std::string s = mp::opening();
        for (int i = 0; i < 4096; i++) {
            std::string name = "k" + std::to_string(i);
            s += mp::field(name + std::string(974 - name.size(), 'n'), std::string(1021, 'v'));
        }
        return s + mp::closing();
    };
    const char *url = "application/x-www-form-urlencoded";
    struct Row {
        const char *what;
        const char *type; // CONTENT_TYPE of a POST; null: a GET of the query
        std::function<std::string()> input;
        const char *cookie;
        const char *shown; // the page's "k0|k4095|k4096|a", or null
    } rows[] = {
        {"56 MiB of empty pairs", url, [&] { return repeat("=&", 28u << 20); }, nullptr, "|||\n"},
        {"1 MiB and a byte of pairs", url, [&] { return pairs((1u << 20) + 1); }, nullptr, "|||\n"},
        {"1 MiB of pairs", url, [&] { return pairs(1u << 20); }, nullptr, "v|v||\n"},
        {"1 MiB of one name", url, [&] { return repeat("a=x&", 1u << 20); }, nullptr,
         "|||x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x x\n"},
        {"120 KiB query string", nullptr, [&] { return pairs(120u << 10); }, nullptr, "v|v||\n"},
        {"multipart of small fields", mp::kType, fields, nullptr, "v|v||\n"},
        {"administrator's multipart of small fields", mp::kType, fields, "session_num=adm",
         "v|v||\n"},
        {"multipart of 4,096 fields of 2 KiB", mp::kType, large_fields, nullptr, "|||\n"},
        {"upload without a session", mp::kType,
         [&] { return mp::upload("config", "\"big.bin\"", mp::pattern(big)); }, nullptr, "|||\n"},
        {"administrator's firmware", mp::kType,
         [&] { return mp::upload("firmware", "\"fw.bin\"", mp::pattern(big)); }, "session_num=adm",
         nullptr},
        {"status API batch of 2^31 - 1 requests", url,
         [&] { return "v2=y&rq=2147483647&tokenget=" + token_of("adm"); }, "session_num=adm",
         nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                            "procedures": {"11": 20}})");
        dev.write_store(admin_store());
        const std::string page = "@PARAMS:k0@|@PARAMS:k4095@|@PARAMS:k4096@|@PARAMS:a@\n";
        dev.write_web("index.html", page);
        dev.write_web("templates/login_template_pc", page);
        cgi_env env = get_env("", kAdmin);
        if (row.cookie) env["HTTP_COOKIE"] = row.cookie;
        // The body goes to a file, and out of this process's memory, before
        // the handler starts: it would inherit this process's figure.
        char body_name[] = "/tmp/zezez-big-XXXXXX";
        int body_fd = mkstemp(body_name);
        ASSERT_GE(body_fd, 0);
        unlink(body_name);
        {
            const std::string input = row.input();
            if (!row.type) {
                env["QUERY_STRING"] = input;
            } else {
                env["REQUEST_METHOD"] = "POST";
                env["CONTENT_TYPE"] = row.type;
                env["CONTENT_LENGTH"] = std::to_string(input.size());
                env["X_CSRF_TOKEN"] = kCsrf;
                ASSERT_EQ(write(body_fd, input.data(), input.size()),
                          static_cast<ssize_t>(input.size()));
                lseek(body_fd, 0, SEEK_SET);
            }
        }
        malloc_trim(0);
        pid_t pid = dev.start_with_stdin(env, body_fd);
        close(body_fd);
        cgi_result r = dev.finish(pid);
        EXPECT_TRUE(ended_cleanly(r));
        if (row.shown) {
            EXPECT_EQ(r.body, row.shown);
        }
        EXPECT_FALSE(dev.tmp_exists("big.bin"));
        printf("[ limits   ] %-45s %6ld KiB peak, %5.0f ms CPU\n", row.what, r.peak_kib,
               r.cpu_seconds * 1000);
        if (measured) {
            EXPECT_LE(r.peak_kib, 8 * 1024);
            EXPECT_LE(r.cpu_seconds, 1.0);
        }
        if (std::string(row.what).rfind("status API", 0) == 0) {
            size_t answered = 0;
            for (size_t p = r.body.find("\"status\":"); p != std::string::npos;
                 p = r.body.find("\"status\":", p + 1))
                answered++;
            EXPECT_EQ(answered, 4096u);
        }
    }
}

} // namespace
