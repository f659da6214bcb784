// The standard header block, cookie lines and file downloads, compared byte
// for byte with what reaches standard output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "output/headers.h"
#include "tests/unit_env.h"

namespace {

std::vector<std::string> split_lines(const std::string &text, const std::string &eol = "\r\n") {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = text.find(eol, pos)) != std::string::npos; pos = end + eol.size())
        lines.push_back(text.substr(pos, end - pos));
    if (pos < text.size()) lines.push_back(text.substr(pos));
    return lines;
}

// A Last-Modified line in the expected format, for a time close to now.
::testing::AssertionResult is_last_modified_now(const std::string &line) {
    static const std::regex form("Last-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                 "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                 "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
    if (!std::regex_match(line, form)) return ::testing::AssertionFailure() << "form: " << line;
    struct tm tm = {};
    if (!strptime(line.c_str(), "Last-Modified: %a, %d %b %Y %H:%M:%S GMT", &tm))
        return ::testing::AssertionFailure() << "unparsable: " << line;
    long off = static_cast<long>(timegm(&tm) - time(nullptr));
    if (off < -5 || off > 1) return ::testing::AssertionFailure() << "not now (UTC): " << line;
    return ::testing::AssertionSuccess();
}

// The date of the Last-Modified line, written without the C library's clock
// functions, reads as they write it, across leap days, century and era ends.
TEST(HttpHeader, DateAsStrftimeWritesIt) {
    const long long times[] = {0,          86399,      86400,      68169600,   951782399,
                               951782400,  951868800,  978307199,  1709208000, 4107542399,
                               4107542400, 4102444800, 1796083200, 1798675199, 253402300799};
    for (long long t : times) {
        SCOPED_TRACE(t);
        time_t when = static_cast<time_t>(t);
        struct tm tm;
        char expected[64], got[32];
        ASSERT_TRUE(gmtime_r(&when, &tm));
        ASSERT_GT(strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S", &tm), 0u);
        ASSERT_EQ(format_http_date(t, got, sizeof got), 0);
        EXPECT_STREQ(got, expected);
    }
    char out[32];
    EXPECT_EQ(format_http_date(-1, out, sizeof out), -1);
    EXPECT_EQ(format_http_date(253402300800LL, out, sizeof out), -1);
    EXPECT_EQ(format_http_date(0, out, 25), -1); // one short of the text and its NUL
}

TEST(HttpHeader, BlockLineByLine) {
    struct Case {
        const char *protocol; // null: SERVER_PROTOCOL unset
        const char *type;
        const char *status_line;
        const char *type_line;
    };
    const Case cases[] = {
        {nullptr, nullptr, "HTTP/1.1 200 OK", "Content-type: text/plain"},
        {"HTTP/1.0", "text/html", "HTTP/1.0 200 OK", "Content-type: text/html"},
        {"HTTP/1.1", "text/plain", "HTTP/1.1 200 OK", "Content-type: text/plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status_line + std::string(" / ") + c.type_line);
        unit_env env;
        if (c.protocol)
            setenv("SERVER_PROTOCOL", c.protocol, 1);
        else
            unsetenv("SERVER_PROTOCOL");
        set_param(cookie_to_set, "session_num", "abcDEF123456789");
        set_param(cookie_to_set, "current_login", "admin");
        set_param(cookie_to_set, "user_ip", "192.168.0.100");
        std::string out = unit_env::capture([&] { print_http_header(c.type); });
        unsetenv("SERVER_PROTOCOL");

        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
        std::vector<std::string> lines = split_lines(out);
        ASSERT_EQ(lines.size(), 10u) << out;
        EXPECT_EQ(lines[0], c.status_line);
        EXPECT_EQ(lines[1], c.type_line);
        EXPECT_EQ(lines[2], "Expires: Tue, 02 Jan 2000 01:00:00 GMT");
        EXPECT_EQ(lines[3], "Cache-Control: no-cache, must-revalidate");
        EXPECT_EQ(lines[4], "Pragma: no-cache");
        EXPECT_TRUE(is_last_modified_now(lines[5]));
        EXPECT_EQ(lines[6], "Set-Cookie: session_num=abcDEF123456789; Path=/; SameSite=Lax");
        EXPECT_EQ(lines[7], "Set-Cookie: current_login=admin; Path=/; SameSite=Lax");
        EXPECT_EQ(lines[8], "Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax");
        EXPECT_EQ(lines[9], "");
    }
}

// Behind a standard CGI server the status goes as a header; only the exact
// value "1" asks for it, and nothing else of the block changes.
TEST(HttpHeader, StatusFormForStandardCgiServers) {
    struct Case {
        const char *setting; // ZEZEZ_CGI_STATUS, null: unset
        const char *first_line;
    };
    const Case cases[] = {
        {nullptr, "HTTP/1.0 200 OK"}, {"1", "Status: 200 OK"},    {"0", "HTTP/1.0 200 OK"},
        {"", "HTTP/1.0 200 OK"},      {"yes", "HTTP/1.0 200 OK"}, {"1 ", "HTTP/1.0 200 OK"},
    };
    unit_env env;
    setenv("SERVER_PROTOCOL", "HTTP/1.0", 1);
    set_param(cookie_to_set, "session_num", "abcDEF123456789");
    unsetenv("ZEZEZ_CGI_STATUS");
    std::string plain = unit_env::capture([] { print_http_header("text/html"); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting)
            setenv("ZEZEZ_CGI_STATUS", c.setting, 1);
        else
            unsetenv("ZEZEZ_CGI_STATUS");
        std::string out = unit_env::capture([] { print_http_header("text/html"); });
        unsetenv("ZEZEZ_CGI_STATUS");
        size_t eol = out.find("\r\n");
        ASSERT_NE(eol, std::string::npos) << out;
        EXPECT_EQ(out.substr(0, eol), c.first_line);
        // The rest as without the setting (the Last-Modified second may tick).
        std::vector<std::string> lines = split_lines(out), expected = split_lines(plain);
        ASSERT_EQ(lines.size(), expected.size()) << out;
        for (size_t i = 1; i < lines.size(); i++) {
            if (lines[i].rfind("Last-Modified:", 0) == 0) continue;
            EXPECT_EQ(lines[i], expected[i]);
        }
    }
    unsetenv("SERVER_PROTOCOL");
}

TEST(HttpHeader, NoCookiesEndsAfterLastModified) {
    unit_env env;
    std::string out = unit_env::capture([] { print_http_header("text/html"); });
    std::vector<std::string> lines = split_lines(out);
    ASSERT_EQ(lines.size(), 7u) << out;
    EXPECT_TRUE(is_last_modified_now(lines[5]));
    EXPECT_EQ(lines[6], "");
}

// A login name is user input and ends up as the current_login cookie: a
// control byte in a name or value must not reach the header block.
// A value goes out only when it holds nothing but cookie octets: anything
// else (a login with a space, ";" or "," for one) would end the value early,
// or smuggle in a cookie of its own, when the browser sends it back.
TEST(Cookies, OnlyCookieOctetsKeepAPairIn) {
    struct Case {
        const char *name;
        std::string value;
        bool written;
    };
    std::vector<Case> cases = {
        {"current_login", "a b; c=d", false},
        {"current_login", "admin;session_num=evil", false},
        {"current_login", "", true},
        {"current_login", "admin\r\nSet-Cookie: session_num=evil", false},
        {"current_login", "admin\nX: y", false},
        {"current_login", "tab\there", false},
        {"current_login", "caf\xc3\xa9", false},
        {"current_login", "a=b%3B!#$&'()*+-./:<>?@[]^_`{|}~", true},
        {"user_ip", "fe80::1", true},
        {"bad\rname", "v", false},
    };
    // Every byte in the middle of a value: written exactly for 0x21, 0x23 to
    // 0x2B, 0x2D to 0x3A, 0x3C to 0x5B and 0x5D to 0x7E.
    for (int b = 1; b < 256; b++) {
        bool octet = b == 0x21 || (b >= 0x23 && b <= 0x2B) || (b >= 0x2D && b <= 0x3A) ||
                     (b >= 0x3C && b <= 0x5B) || (b >= 0x5D && b <= 0x7E);
        cases.push_back({"current_login", std::string("a") + static_cast<char>(b) + "b", octet});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        unit_env env;
        set_param(cookie_to_set, "session_num", "s1");
        // Texts that are not UTF-8 cannot be stored; the line is written
        // straight, as from the stored parameter.
        std::string out = unit_env::capture([&] {
            flush_cookie();
            set_cookie(c.name, c.value.c_str(), "user_ip", "10.0.0.1");
        });
        const std::string tail = "; Path=/; SameSite=Lax\r\n";
        std::string expected = "Set-Cookie: session_num=s1" + tail;
        if (c.written) expected += "Set-Cookie: " + std::string(c.name) + "=" + c.value + tail;
        expected += "Set-Cookie: user_ip=10.0.0.1" + tail;
        EXPECT_EQ(out, expected);
    }
}

TEST(Cookies, SetCookiePairsAndClearCookie) {
    unit_env env;
    EXPECT_EQ(unit_env::capture([] { set_cookie("a", "1", "b", "2"); }),
              "Set-Cookie: a=1; Path=/; SameSite=Lax\r\nSet-Cookie: b=2; Path=/; SameSite=Lax\r\n");
    EXPECT_EQ(unit_env::capture([] { set_cookie("a", nullptr, "b", "2"); }),
              "Set-Cookie: b=2; Path=/; SameSite=Lax\r\n");
    EXPECT_EQ(unit_env::capture([] { set_cookie("a", "1\r\n", nullptr, nullptr); }), "");
    EXPECT_EQ(unit_env::capture([] { clear_cookie("a"); }),
              "Set-Cookie: a=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; SameSite=Lax\r\n");
    EXPECT_EQ(unit_env::capture([] { clear_cookie(nullptr); }), "");

    // A value that is not a text is skipped by the walk; null expires the cookie.
    json_object_set_new(cookie_to_set, "n", json_integer(5));
    set_param(cookie_to_set, "t", "x");
    json_object_set_new(cookie_to_set, "gone", json_null());
    EXPECT_EQ(unit_env::capture([] { flush_cookie(); }),
              "Set-Cookie: t=x; Path=/; SameSite=Lax\r\n"
              "Set-Cookie: gone=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/; SameSite=Lax\r\n");
}

struct download {
    std::vector<std::string> headers;
    std::string body;
    bool empty = false;
};

download send(const std::string &path, char stamped, const char *p1, const char *p2) {
    download d;
    std::string out = unit_env::capture([&] { http_send_file(path.c_str(), stamped, p1, p2); });
    d.empty = out.empty();
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) return d;
    d.headers = split_lines(out.substr(0, end));
    d.body = out.substr(end + 4);
    return d;
}

std::string attachment_name(const download &d) {
    if (d.headers.size() < 2) return "(no headers)";
    static const std::regex form("Content-disposition: attachment; filename=\"(.*)\"");
    std::smatch m;
    return std::regex_match(d.headers[1], m, form) ? m[1].str() : "(bad line) " + d.headers[1];
}

TEST(SendFile, HeadersAndWholeBody) {
    unit_env env;
    std::string big;
    for (int i = 0; i < 100000; i++) big += static_cast<char>((i * 7919) % 256); // NULs included
    struct Case {
        std::string content;
    };
    const Case cases[] = {{big}, {""}, {"one line\n"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content.size());
        env.dev.write_tmp("syslog.txt", c.content);
        download d = send(env.dev.path("syslog.txt"), 0, nullptr, nullptr);
        ASSERT_EQ(d.headers.size(), 3u);
        EXPECT_EQ(d.headers[0], "Content-Type: application/octet-stream;");
        EXPECT_EQ(d.headers[1], "Content-disposition: attachment; filename=\"syslog.txt\"");
        EXPECT_EQ(d.headers[2], "Content-Length: " + std::to_string(c.content.size()));
        EXPECT_TRUE(d.body == c.content) << "body of " << d.body.size() << " bytes differs";
    }
}

TEST(SendFile, NothingWrittenForMissingOrNonRegularFile) {
    unit_env env;
    EXPECT_TRUE(send(env.dev.path("absent.xml"), 1, "n", "v").empty);
    mkdir(env.dev.path("adir").c_str(), 0755);
    EXPECT_TRUE(send(env.dev.path("adir"), 0, nullptr, nullptr).empty);
}

TEST(SendFile, AttachmentNames) {
    unit_env env;
    env.dev.write_tmp("config.xml", "<x/>");
    env.dev.write_tmp("my \"log\".txt", "x");
    env.dev.write_tmp("dir/a\\b.txt", "x");
    const std::string stamp = "[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}";
    struct Case {
        std::string path;
        char stamped;
        const char *p1, *p2;
        std::string name_regex;
    };
    const Case cases[] = {
        {env.dev.path("config.xml"), 1, "My Router", "1.0 beta",
         "My_Router_1\\.0_beta_" + stamp + "_config\\.xml"},
        // Missing parts are written as empty texts.
        {env.dev.path("config.xml"), 1, nullptr, nullptr, "__" + stamp + "_config\\.xml"},
        {env.dev.path("config.xml"), 1, "a\"b\r\nX: y", "\x7f",
         "a_b__X:_y___" + stamp + "_config\\.xml"},
        // Without the stamp, spaces stay; a quote never does.
        {env.dev.path("my \"log\".txt"), 0, "n", "v", "my _log_\\.txt"},
        // The base name follows the last '/'; a backslash counts only without one.
        {env.dev.path("dir/a\\b.txt"), 0, nullptr, nullptr, "a\\\\b\\.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name_regex);
        download d = send(c.path, c.stamped, c.p1, c.p2);
        std::string name = attachment_name(d);
        EXPECT_TRUE(std::regex_match(name, std::regex(c.name_regex))) << name;
    }
}

TEST(SendFile, StampIsTheLocalTimeOfTheDownload) {
    unit_env env;
    env.dev.write_tmp("config.xml", "<x/>");
    setenv("TZ", "XYZ-3", 1); // three hours east of UTC, so local and UTC differ
    tzset();
    time_t before = time(nullptr);
    download d = send(env.dev.path("config.xml"), 1, "N", "V");
    time_t after = time(nullptr);
    std::string name = attachment_name(d);
    bool matched = false;
    for (time_t t = before; t <= after && !matched; t++) {
        struct tm tm;
        localtime_r(&t, &tm);
        char expected[128];
        strftime(expected, sizeof expected, "N_V_%Y.%m.%d.%H.%M.%S_config.xml", &tm);
        matched = name == expected;
    }
    unsetenv("TZ");
    tzset();
    EXPECT_TRUE(matched) << name;
}

TEST(SendFile, OverlongNameIsCut) {
    unit_env env;
    env.dev.write_tmp("config.xml", "<x/>");
    std::string part(1500, 'p');
    download d = send(env.dev.path("config.xml"), 1, part.c_str(), "v");
    EXPECT_EQ(attachment_name(d), std::string(1023, 'p'));
    EXPECT_EQ(d.body, "<x/>");
}

} // namespace
