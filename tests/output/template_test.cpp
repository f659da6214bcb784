// The template engine: placeholder rules, escaping of client-controlled
// values, long lines cut into pieces, and a missing file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "output/template.h"
#include "tests/unit_env.h"

namespace {

class TemplateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("REMOTE_ADDR", "10.0.0.7", 1);
        setenv("A:B", "colon-var", 1);
        unsetenv("ZEZEZ_UNSET_VAR");
        snprintf(cgi_app_name, sizeof cgi_app_name, "%s", "zezez.cgi");
        set_param(params, "WAIT_TIME", "42");
    }
    void TearDown() override {
        unsetenv("REMOTE_ADDR");
        unsetenv("A:B");
        cgi_app_name[0] = '\0';
    }
    // The rendered file "page" written with the given content.
    std::string render(const std::string &content) {
        env.dev.write_web("page", content);
        return unit_env::capture([] { instant_template_path("page", ""); });
    }
    unit_env env;
};

TEST_F(TemplateTest, Placeholders) {
    struct Case {
        const char *line;
        const char *expected;
    };
    const Case cases[] = {
        {"no placeholder at all\n", "no placeholder at all\n"},
        {"<p>@ENV:REMOTE_ADDR@</p>\n", "<p>10.0.0.7</p>\n"},
        {"[@ENV:ZEZEZ_UNSET_VAR@]", "[]"},
        {"wait @PARAMS:WAIT_TIME@ s", "wait 42 s"},
        {"[@PARAMS:missing@]", "[]"},
        {"@VERSION:NAME@", "KVELDA DEVICE"},
        {"@FOO:bar@", "@FOO:bar@"},
        {"@env:REMOTE_ADDR@", "@env:REMOTE_ADDR@"}, // types are case-sensitive
        {"@:x@", "@:x@"},
        {"a@b@c", "a@b@c"},
        {"x@y@@ENV:REMOTE_ADDR@", "x@y@10.0.0.7"},
        {"@ab@ c:d", "@ab@ c:d"},
        {"@ENV:A:B@", "colon-var"},
        {"@VAR:cgi_app_name@", "zezez.cgi"},
        {"[@VAR:other@]", "[]"},
        {"[@OUT:x@][@IN:x@]", "[][]"},
        {"mail: a@b\n", "mail: a@b\n"},
        {"@ENV:REMOTE_ADDR@ mail a@b", "10.0.0.7 mail a@b"},
        {"@@ENV:REMOTE_ADDR@", "@@ENV:REMOTE_ADDR@"}, // "@@" pairs first; the rest is lone
        {"@PARAMS:WAIT_TIME@@PARAMS:WAIT_TIME@", "4242"},
        {"", ""},
        {"no line end", "no line end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(render(c.line), c.expected);
    }
}

// Request parameters and headers are the client's: they are escaped. Values
// that the system sets itself go out as they are, and nothing is expanded
// twice.
TEST_F(TemplateTest, ClientValuesAreEscapedOthersAreNot) {
    setenv("HTTP_USER_AGENT", "<script>alert('x')</script>", 1);
    set_param(params, "v2_view", "\"><img src=x onerror=a()> & @ENV:REMOTE_ADDR@");
    set_param(version, "NOTE", "<b>@ENV:REMOTE_ADDR@</b> & 'q'");
    json_object_set_new(params, "obj", json_pack("{s:s}", "k", "<v>"));
    json_object_set_new(version, "obj", json_pack("[s]", "<v>"));
    json_object_set_new(params, "num", json_integer(7));
    struct Case {
        const char *line;
        const char *expected;
    };
    const Case cases[] = {
        {"@ENV:HTTP_USER_AGENT@", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"@PARAMS:v2_view@", "&quot;&gt;&lt;img src=x onerror=a()&gt; &amp; @ENV:REMOTE_ADDR@"},
        {"@VERSION:NOTE@", "<b>@ENV:REMOTE_ADDR@</b> & 'q'"},
        {"@PARAMS:obj@", "{&quot;k&quot;:&quot;&lt;v&gt;&quot;}"},
        {"@VERSION:obj@", "[\"<v>\"]"},
        {"[@PARAMS:num@]", "[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(render(c.line), c.expected);
    }
    unsetenv("HTTP_USER_AGENT");
}

// A line longer than 1023 characters is scanned in pieces of 1023: a
// placeholder inside one piece is expanded, one across a boundary is not.
TEST_F(TemplateTest, LongLinesAreScannedInPieces) {
    const std::string ph = "@ENV:REMOTE_ADDR@"; // 17 characters
    const std::string addr = "10.0.0.7";
    std::string piece1 = std::string(1000, 'x') + ph + std::string(6, 'y');
    std::string piece2 = ph + std::string(1023 - 17 - 3, 'z') + "@EN";
    std::string rest = "V:REMOTE_ADDR@ tail\n";
    ASSERT_EQ(piece1.size(), 1023u);
    ASSERT_EQ(piece2.size(), 1023u);
    // Short lines first, so that the long line also crosses a read boundary.
    std::string head;
    std::string head_out;
    for (int i = 0; i < 150; i++) {
        head += "line " + std::to_string(i) + " " + ph + "\n";
        head_out += "line " + std::to_string(i) + " " + addr + "\n";
    }
    std::string expected = head_out + std::string(1000, 'x') + addr + std::string(6, 'y') + addr +
                           std::string(1023 - 17 - 3, 'z') + "@EN" + rest + "last 42";
    EXPECT_EQ(render(head + piece1 + piece2 + rest + "last @PARAMS:WAIT_TIME@"), expected);

    // One '@' closing a piece and its partner in the next stay apart.
    std::string split = std::string(1022, 'a') + "@ENV:REMOTE_ADDR@\n";
    EXPECT_EQ(render(split), split);
    // A line of exactly 1023 characters and its line feed: the feed is a piece of its own.
    std::string exact = std::string(1006, 'b') + ph + "\n";
    EXPECT_EQ(render(exact), std::string(1006, 'b') + addr + "\n");
}

TEST_F(TemplateTest, FilesAndFailure) {
    env.dev.write_web("templates/login_ban_pc", "ban @PARAMS:WAIT_TIME@\n");
    env.dev.write_web("index.html", "index\n");
    int result = -1;
    EXPECT_EQ(unit_env::capture([&] { result = instant_template("login_ban_pc"); }), "ban 42\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(unit_env::capture([&] { result = instant_template_path("index.html", ""); }),
              "index\n");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(unit_env::capture([&] { result = instant_template("absent"); }),
              "Can not read templates file!");
    EXPECT_EQ(result, 28);
    // The name is not looked up outside the prefix's directory.
    EXPECT_EQ(unit_env::capture([&] { result = instant_template("index.html"); }),
              "Can not read templates file!");
}

TEST(PrintBetween, WritesInclusiveRange) {
    const char text[] = "abcdef";
    EXPECT_EQ(unit_env::capture([&] { __print_between(text + 1, text + 3); }), "bcd");
    EXPECT_EQ(unit_env::capture([&] { __print_between(text + 2, text + 2); }), "c");
    EXPECT_EQ(unit_env::capture([&] { __print_between(text + 3, text + 1); }), "");
}

} // namespace
