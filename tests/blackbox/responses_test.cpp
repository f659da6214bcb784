// Whole requests: the device context reads of the lifecycle, the login and
// ban pages and bodies, downloads, and the template engine as a client sees
// it. Page templates are fixtures written into the web root by each test.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include "tests/harness.h"

namespace {

// A store young enough that housekeeping keeps it, with the given sessions
// and address records (JSON members without their braces).
std::string store_with(const std::string &sessions, const std::string &addresses = "") {
    struct sysinfo si;
    sysinfo(&si);
    return R"({"time_create_sec": ")" + std::to_string(si.uptime) + R"(", "auth_session": {)" +
           sessions + R"(}, "ip_session": {)" + addresses + "}}";
}

// Header lines with the Last-Modified value checked and replaced by "LM".
std::vector<std::string> headers_of(const cgi_result &r) {
    static const std::regex last_modified("Last-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                          "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    std::vector<std::string> lines = r.headers;
    for (std::string &line : lines)
        if (std::regex_match(line, last_modified)) line = "LM";
    return lines;
}

const std::vector<std::string> kPlainHeaderSet = {
    "Pragma: no-cache", "Cache-Control: no-cache, must-revalidate", "Content-type: text/html",
    "Expires: Tue, 02 Jan 2000 01:00:00 GMT", "LM"};

std::vector<std::string> standard_block(const char *type) {
    return {"HTTP/1.1 200 OK",
            std::string("Content-type: ") + type,
            "Expires: Tue, 02 Jan 2000 01:00:00 GMT",
            "Cache-Control: no-cache, must-revalidate",
            "Pragma: no-cache",
            "LM"};
}

std::vector<std::string> plus(std::vector<std::string> lines,
                              const std::vector<std::string> &more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

cgi_env with(cgi_env env, const std::string &name, const std::string &value) {
    env[name] = value;
    return env;
}

bool is_session_cookie(const std::string &line) {
    return std::regex_match(
        line, std::regex("Set-Cookie: session_num=[a-zA-Z0-9]{15}; Path=/; SameSite=Lax"));
}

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

TEST(BanPage, BannedAddressGetsThePageWithItsWaitTime) {
    const std::string now = std::to_string(time(nullptr) - 3);
    test_device dev;
    dev.write_store(
        store_with("", R"("192.168.0.100": {"fails": 5, "is_ban": 1, "ban_time": )" + now + "}"));
    dev.write_web("templates/login_ban_pc", "<p>Wait @PARAMS:WAIT_TIME@ s</p>\n");
    // A POST gets a new session number, and its cookie goes out with the page.
    cgi_result r = dev.run(post_env(""));
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> lines = headers_of(r);
    ASSERT_EQ(lines.size(), 6u) << r.raw;
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), kPlainHeaderSet);
    EXPECT_TRUE(is_session_cookie(lines[5])) << lines[5];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex("<p>Wait ([0-9]+) s</p>\n"))) << r.body;
    int wait = std::stoi(m[1]);
    EXPECT_TRUE(wait >= 170 && wait <= 177) << wait;
    for (const std::string &op : dev.journal_ops()) EXPECT_NE(op, "set_auth_data");
}

TEST(LoginPage, HtmlPageAndMobileFallback) {
    struct Case {
        const char *query;
        bool mobile_index;
        const char *body;
    };
    const Case cases[] = {
        {"", true, "desktop\n"},
        {"viewmode=mobile", true, "mobile\n"},
        {"viewmode=mobile", false, "desktop\n"},
        {"viewmode=MOBILE", true, "desktop\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.mobile_index ? " with" : " without"));
        test_device dev;
        dev.write_web("templates/login_template_pc", "desktop\n");
        dev.write_web("templates/login_template_mobile", "mobile\n");
        if (c.mobile_index) dev.write_web("mobile/index-mobile.html", "m");
        dev.write_store(store_with(R"("s1": {})"));
        cgi_result r = dev.run(with(get_env(c.query), "HTTP_COOKIE", "session_num=s1"));
        EXPECT_EQ(headers_of(r), plus(kPlainHeaderSet,
                                      {"Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"}));
        EXPECT_EQ(r.body, c.body);
    }
}

// A login name is the client's and becomes the current_login cookie; with a
// line break in it, the cookie is left out and nothing else changes.
TEST(LoginPage, CookieWithLineBreakIsNotWritten) {
    struct Case {
        const char *login;
        std::vector<std::string> cookies;
    };
    const Case cases[] = {
        {"guest",
         {"Set-Cookie: current_login=guest; Path=/; SameSite=Lax",
          "Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"}},
        {"guest\r\nSet-Cookie: evil=1",
         {"Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.login);
        test_device dev;
        std::string login = c.login;
        for (size_t at; (at = login.find_first_of("\r\n")) != std::string::npos;)
            login.replace(at, 1, login[at] == '\r' ? "\\r" : "\\n");
        dev.write_store(store_with(R"("s1": {"login": ")" + login + R"(", "password": "wrong"})"));
        dev.write_web("templates/login_template_pc", "login\n");
        cgi_result r = dev.run(with(get_env(), "HTTP_COOKIE", "session_num=s1"));
        EXPECT_EQ(headers_of(r), plus(kPlainHeaderSet, c.cookies));
        EXPECT_EQ(r.body, "login\n");
        EXPECT_EQ(r.raw.find("evil"), std::string::npos);
    }
}

TEST(LoginState, ScriptBodies) {
    struct Case {
        const char *query;
        std::vector<std::string> head;
        const char *body;
    };
    const Case cases[] = {
        {"check_auth=y", standard_block("text/html"), "{\nis_ban: false,\nis_auth: true\n}\n"},
        {"v2=1", standard_block("text/plain"),
         "{\nauth: false,\ndeviceResponse: true,\ncheckLogin: false\n}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        test_device dev;
        cgi_result r = dev.run(get_env(c.query));
        std::vector<std::string> lines = headers_of(r);
        ASSERT_EQ(lines.size(), c.head.size() + 2) << r.raw;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.head.size()), c.head);
        EXPECT_TRUE(is_session_cookie(lines[c.head.size()])) << lines[c.head.size()];
        EXPECT_EQ(lines.back(), "Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax");
        EXPECT_EQ(r.body, c.body);
    }
}

// An administrator's session on a device in its factory configuration, so
// that the downloads need no request token.
const char kAdminDevice[] =
    R"({"procedures": {"41": 20}, "accounts": [{"login": "admin", "password": "pw"}],
        "messages": {"67": {"status": 20,
                            "data": "{\"fw_name\": \"KV 100\", \"fw_version\": \"2.1\"}"}}})";

// A session that logged in earlier: the device accepted its credentials then
// (the privilege recorded) and accepts them again now.
cgi_result admin_request(const test_device &dev, const std::string &query) {
    dev.write_store(store_with(R"("adm": {"login": "admin", "password": "pw", "privilege": 10})"));
    return dev.run(with(get_env(query), "HTTP_COOKIE", "session_num=adm"));
}

TEST(Download, LogIsSentWholeUnderItsOwnName) {
    test_device dev(kAdminDevice);
    std::string log;
    for (int i = 0; i < 30000; i++) log += "line " + std::to_string(i) + "\n";
    log += std::string("\0\x01\xff", 3);
    dev.write_tmp("syslog.txt", log);
    cgi_result r = admin_request(dev, "v2_action=exportlog");
    EXPECT_EQ(r.headers,
              (std::vector<std::string>{"Content-Type: application/octet-stream;",
                                        "Content-disposition: attachment; filename=\"syslog.txt\"",
                                        "Content-Length: " + std::to_string(log.size())}));
    EXPECT_TRUE(r.body == log) << "body of " << r.body.size() << " bytes, file of " << log.size();
    EXPECT_TRUE(dev.tmp_exists("syslog.txt"));
}

TEST(Download, ConfigurationGetsTheStampedName) {
    test_device dev(kAdminDevice);
    dev.write_tmp("config.xml", "<config/>\n");
    time_t before = time(nullptr);
    cgi_result r = admin_request(dev, "v2_action=givemeconfig");
    time_t after = time(nullptr);
    ASSERT_EQ(r.headers.size(), 3u) << r.raw;
    EXPECT_EQ(r.headers[0], "Content-Type: application/octet-stream;");
    EXPECT_EQ(r.headers[2], "Content-Length: 10");
    EXPECT_EQ(r.body, "<config/>\n");
    // The handler runs in the test's time zone: the stamp is local time.
    bool matched = false;
    for (time_t t = before; t <= after && !matched; t++) {
        struct tm tm;
        localtime_r(&t, &tm);
        char line[160];
        strftime(
            line, sizeof line,
            "Content-disposition: attachment; filename=\"KV_100_2.1_%Y.%m.%d.%H.%M.%S_config.xml\"",
            &tm);
        matched = r.headers[1] == line;
    }
    EXPECT_TRUE(matched) << r.headers[1];
    EXPECT_FALSE(dev.tmp_exists("config.xml"));
}

// The placeholder rules on a page as a client gets it.
TEST(Templates, PlaceholdersOnAPage) {
    struct Row {
        std::string line, expected;
    };
    const std::string addr = "192.168.0.100";
    const std::vector<Row> rows = {
        {"plain <b>text</b>", "plain <b>text</b>"},
        {"|@ENV:REMOTE_ADDR@|@ENV:NO_SUCH_VAR@|", "|" + addr + "||"},
        {"|@ENV:HTTP_USER_AGENT@|", "|&lt;b&gt;&#39;ua&#39; &amp; &quot;x&quot;&lt;/b&gt;|"},
        {"|@PARAMS:lang@|@PARAMS:nosuch@|", "|&lt;script&gt;||"},
        {"|@PARAMS:DEVICE_VERSION_NAME@|", "|KV &lt;100&gt;|"},
        {"|@VERSION:NAME@|", "|KVELDA DEVICE|"},
        {"|@VAR:cgi_app_name@|@VAR:other@|", "|zezez.cgi||"},
        {"|@OUT:x@|@IN:x@|", "|||"},
        {"|@FOO:bar@|@:x@|@env:REMOTE_ADDR@|", "|@FOO:bar@|@:x@|@env:REMOTE_ADDR@|"},
        {"a@b@c x@y@@ENV:REMOTE_ADDR@", "a@b@c x@y@" + addr},
        {"@ab@ c:d", "@ab@ c:d"},
        {"mail: a@b", "mail: a@b"},
        // Split across the first two 1023-character pieces: not a placeholder.
        {std::string(1020, 'x') + "@ENV:REMOTE_ADDR@",
         std::string(1020, 'x') + "@ENV:REMOTE_ADDR@"},
        // Wholly inside the second piece: expanded.
        {std::string(1023, 'y') + "@ENV:REMOTE_ADDR@", std::string(1023, 'y') + addr},
    };
    std::string page, expected;
    for (const Row &row : rows) {
        page += row.line + "\n";
        expected += row.expected + "\n";
    }
    test_device dev(
        R"({"messages": {"67": {"status": 20, "data": "{\"fw_name\": \"KV <100>\"}"}}})");
    dev.write_web("templates/login_template_pc", page);
    dev.write_store(store_with(R"("s1": {})"));
    cgi_result r = dev.run(with(with(get_env("lang=%3Cscript%3E"), "HTTP_COOKIE", "session_num=s1"),
                                "HTTP_USER_AGENT", "<b>'ua' & \"x\"</b>"));
    ASSERT_EQ(headers_of(r),
              plus(kPlainHeaderSet, {"Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"}));
    // Compared line by line, so that a failure names its row.
    size_t pos = 0, epos = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line.substr(0, 60));
        size_t end = r.body.find('\n', pos), eend = expected.find('\n', epos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(r.body.substr(pos, end - pos), expected.substr(epos, eend - epos));
        pos = end + 1;
        epos = eend + 1;
    }
    EXPECT_EQ(r.body.size(), expected.size());
}

TEST(Templates, MissingTemplateLeavesTheFailureText) {
    test_device dev;
    cgi_result r = dev.run(get_env());
    EXPECT_EQ(headers_of(r),
              plus(kPlainHeaderSet, {"Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"}));
    EXPECT_EQ(r.body, "Can not read templates file!");
}

} // namespace
