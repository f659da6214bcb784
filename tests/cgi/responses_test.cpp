// The login page, the ban page and the two login-state bodies, byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi/responses.h"
#include "core/paths.h"
#include "tests/unit_env.h"

namespace {

// Only this prefix is checked; the date after it is not compared.
const char kLastModifiedPrefix[] = "Last-Modified: ";

// The reply cut at its empty line; the Last-Modified line is replaced by
// "LM" after checking its prefix, so that whole header blocks compare.
struct reply {
    std::string head, body;
};

// A reply with no empty line is kept whole as the body with an empty head, so a header-less output
// fails every head comparison.
reply split_reply(const std::string &out) {
    reply r;
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.body = out;
        return r;
    }
    // The head keeps the CRLF that ends its last line and the body starts after the four-byte
    // separator: "A: 1\r\n\r\nx" gives head "A: 1\r\n" and body "x".
    r.head = out.substr(0, end + 2);
    r.body = out.substr(end + 4);
    size_t lm = r.head.find(kLastModifiedPrefix);
    if (lm != std::string::npos) {
        // Only the first Last-Modified line is replaced, up to but not including its CRLF, which
        // is why the expected heads hold "LM\r\n".
        size_t eol = r.head.find("\r\n", lm);
        r.head.replace(lm, eol - lm, "LM");
    }
    return r;
}

class ResponsesTest : public ::testing::Test {
  protected:
    // Fills the shared globals cookie_to_set and params and writes the templates the pages read; a
    // @PARAMS:name@ marker is replaced by that parameter, so lang eng turns "pc login
    // @PARAMS:lang@" into "pc login eng".
    void SetUp() override {
        setenv("SERVER_PROTOCOL", "HTTP/1.1", 1);
        setenv("REMOTE_ADDR", "10.0.0.5", 1);
        set_param(cookie_to_set, "session_num", "newSession12345");
        env.dev.write_web("templates/login_template_pc", "pc login @PARAMS:lang@\n");
        env.dev.write_web("templates/login_template_mobile", "mobile login\n");
        env.dev.write_web("templates/login_ban_pc", "wait @PARAMS:WAIT_TIME@ s\n");
        set_param(params, "lang", "eng");
        set_param(params, "WAIT_TIME", "177");
    }
    void TearDown() override {
        // The store is removed after each test that wrote one, so a later test in the same process
        // cannot read this test's sessions.
        if (!store_path.empty()) unlink(store_path.c_str());
        unsetenv("SERVER_PROTOCOL");
        unsetenv("REMOTE_ADDR");
    }
    // The session store where the store module looks for it: the tmp
    // directory is fixed by its first use in the process, which may have
    // been an earlier test's.
    void write_store(const std::string &json) {
        store_path = std::string(tmp_dir()) + STORE_NAME;
        mkdir(tmp_dir(), 0700);
        write_file(store_path, json);
    }
    std::string store_path;
    unit_env env;
};

// Header set of template pages: no status line, and its lines come in another order than in
// standard_head.
const char kPlainHead[] = "Pragma: no-cache\r\n"
                          "Cache-Control: no-cache, must-revalidate\r\n"
                          "Content-type: text/html\r\n"
                          "Expires: Tue, 02 Jan 2000 01:00:00 GMT\r\n"
                          "LM\r\n"
                          "Set-Cookie: session_num=newSession12345; Path=/; SameSite=Lax\r\n";

// Header set of the JSON-like bodies: status line first, with the content type varying by body.
std::string standard_head(const char *type) {
    return std::string("HTTP/1.1 200 OK\r\nContent-type: ") + type +
           "\r\nExpires: Tue, 02 Jan 2000 01:00:00 GMT\r\n"
           "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\nLM\r\n"
           "Set-Cookie: session_num=newSession12345; Path=/; SameSite=Lax\r\n";
}

TEST_F(ResponsesTest, TemplatePageHasThePlainHeaderSet) {
    reply r = split_reply(unit_env::capture([] { print_template_page("login_template_pc"); }));
    EXPECT_EQ(r.head, kPlainHead);
    EXPECT_EQ(r.body, "pc login eng\n");

    // A missing template still gets the full header set, followed by an error text in place of the
    // page.
    r = split_reply(unit_env::capture([] { print_template_page("absent"); }));
    EXPECT_EQ(r.head, kPlainHead);
    EXPECT_EQ(r.body, "Can not read templates file!");
}

TEST_F(ResponsesTest, HtmlLoginPageAndMobileFallback) {
    struct Case {
        const char *viewmode;
        bool mobile_index;
        const char *body;
    };
    // The mobile template is used only for viewmode exactly "mobile" and only while
    // mobile/index-mobile.html exists under the web root; "Mobile" or no viewmode falls back to
    // the pc page.
    const Case cases[] = {
        {"mobile", true, "mobile login\n"},
        {"mobile", false, "pc login eng\n"},
        {"Mobile", true, "pc login eng\n"},
        {nullptr, true, "pc login eng\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.viewmode ? c.viewmode : "(none)") +
                     (c.mobile_index ? " with" : " without") + " the mobile index");
        // The index file is removed before each case, so a case without it never sees the previous
        // case's file.
        unlink((env.dev.webroot() + "/mobile/index-mobile.html").c_str());
        if (c.mobile_index) env.dev.write_web("mobile/index-mobile.html", "m");
        set_param(params, "rs_type", "html");
        set_param(params, "viewmode", c.viewmode);
        reply r = split_reply(unit_env::capture([] { print_login_page(); }));
        EXPECT_EQ(r.head, kPlainHead);
        EXPECT_EQ(r.body, c.body);
    }
}

// With rs_type html the ban template is printed whether the flag is 1 or 0.
TEST_F(ResponsesTest, HtmlBanPageWhateverTheFlag) {
    set_param(params, "rs_type", "html");
    for (int flag : {1, 0}) {
        SCOPED_TRACE(flag);
        reply r = split_reply(unit_env::capture([&] { print_ban_status(flag); }));
        EXPECT_EQ(r.head, kPlainHead);
        EXPECT_EQ(r.body, "wait 177 s\n");
    }
}

TEST_F(ResponsesTest, BanStatusBody) {
    write_store(R"({"auth_session": {"s255": {"privilege": 255}, "s0": {"privilege": 0},
                   "s10": {"privilege": 10}, "s7": {"privilege": 7}, "snone": {}},
                   "ip_session": {}})");
    struct Case {
        const char *rs_type;
        const char *session;
        int flag;
        const char *body;
    };
    // is_ban is true only for flag 1, flag 2 included among the false ones; is_auth is false only
    // for the sessions with privilege 255 and 7, while privilege 0, 10, none, an unknown session
    // and no session all give true. "HTML" in upper case is not taken as html here, so it gets
    // this body rather than the ban page.
    const Case cases[] = {
        {"javascript", "s255", 1, "{\nis_ban: true,\nis_auth: false\n}\n"},
        {"javascript", "s0", 1, "{\nis_ban: true,\nis_auth: true\n}\n"},
        {"javascript", "s10", 0, "{\nis_ban: false,\nis_auth: true\n}\n"},
        {"javascript", "s7", 0, "{\nis_ban: false,\nis_auth: false\n}\n"},
        {"javascript", "snone", 2, "{\nis_ban: false,\nis_auth: true\n}\n"},
        {"javascript", "missing", 1, "{\nis_ban: true,\nis_auth: true\n}\n"},
        {"javascript", nullptr, 1, "{\nis_ban: true,\nis_auth: true\n}\n"},
        {"HTML", "s255", 1, "{\nis_ban: true,\nis_auth: false\n}\n"},
        {nullptr, "s255", 0, "{\nis_ban: false,\nis_auth: false\n}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.rs_type ? c.rs_type : "(none)") + " " +
                     (c.session ? c.session : "(none)") + " " + std::to_string(c.flag));
        set_param(params, "rs_type", c.rs_type);
        set_param(params, "session_num", c.session);
        // Reset because the body leaves in_curly_brackets at 2, and each case must start with no
        // object open.
        in_curly_brackets = 0;
        reply r = split_reply(unit_env::capture([&] { print_ban_status(c.flag); }));
        EXPECT_EQ(r.head, standard_head("text/html"));
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(in_curly_brackets, 2);
    }
}

TEST_F(ResponsesTest, LoginStatusBody) {
    const std::string now = std::to_string(time(nullptr));
    write_store(R"({"auth_session": {}, "ip_session": {"10.0.0.5": {"fails": 5, "is_ban": 1,
                "ban_time": )" +
                now + R"(}, "10.0.0.6": {"fails": 2}}})");
    struct Case {
        const char *rs_type;
        const char *address;
        const char *login_word;
    };
    const Case cases[] = {
        {"javascript", "10.0.0.5", "true"},
        {nullptr, "10.0.0.5", "true"},
        {"html ", "10.0.0.6", "false"},
        {"javascript", "10.0.0.9", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // REMOTE_ADDR picks the ip_session entry; TearDown unsets it afterwards.
        setenv("REMOTE_ADDR", c.address, 1);
        set_param(params, "rs_type", c.rs_type);
        in_curly_brackets = 0;
        reply r = split_reply(unit_env::capture([] { print_login_page(); }));
        EXPECT_EQ(r.head, standard_head("text/plain"));
        EXPECT_EQ(r.body, std::string("{\nauth: false,\ndeviceResponse: true,\ncheckLogin: ") +
                              c.login_word + "\n}\n");
        EXPECT_EQ(in_curly_brackets, 2);
    }
}

} // namespace
