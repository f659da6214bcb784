#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/state.h"
#include "input/cgi_input.h"
#include "input/params.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

pairs contents(json_t *obj) {
    pairs out;
    const char *key;
    json_t *value;
    json_object_foreach(obj, key, value) out.emplace_back(key, json_string_value(value));
    std::sort(out.begin(), out.end());
    return out;
}

// Fresh params and cookies, and none of the request variables, for each test.
struct DecoderTest : ::testing::Test {
    DecoderTest() {
        params = json_object();
        cookies = json_object();
        for (const char *v : kVars) unsetenv(v);
    }
    ~DecoderTest() override {
        free_parameters(params);
        free_parameters(cookies);
        params = cookies = nullptr;
        for (const char *v : kVars) unsetenv(v);
    }
    static constexpr const char *kVars[] = {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH",
                                            "CONTENT_TYPE", "HTTP_COOKIE"};
};

TEST(X2c, DigitsOfEitherCaseAndUncheckedCharacters) {
    struct Case {
        const char *two;
        unsigned char byte;
    };
    const Case cases[] = {
        {"41", 0x41},
        {"4a", 0x4A},
        {"4A", 0x4A},
        {"ff", 0xFF},
        {"00", 0x00},
        {"zz", 'S'},  // not validated: 16 * 35 + 35 = 595, mod 256
        {"g0", 0x00}, // 'g' counts 16: 256 wraps to 0
        {"\x80"
         "0",
         0x00},       // bytes from 0x80 count c - 48: 80 * 16 = 1280, mod 256
        {"-1", 0xD1}, // below '0': negative digit, -3 * 16 + 1 = -47, mod 256
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.two);
        EXPECT_EQ(static_cast<unsigned char>(x2c(c.two)), c.byte);
    }
}

TEST(Unescape, OnlyPercentAndTwoCharacters) {
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"b%20c", "b c"},
        {"b+c", "b+c"},
        {"%41%42", "AB"},
        {"%zz", "S"},
        {"x%00y", "x"},
        {"%", "%"}, // too short at the end: kept, nothing past the end is read
        {"a%4", "a%4"},
        {"a%", "a%"},
        {"%E2%84%96", "\xE2\x84\x96"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        unescape(buf.data());
        EXPECT_STREQ(buf.data(), c.out);
    }
}

TEST_F(DecoderTest, ParseCgiStrTable) {
    struct Case {
        const char *text;
        pairs stored;
        const char *left; // what the decoded text holds afterwards
    };
    const Case cases[] = {
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, "a"},
        {"a=1&a=2&a=3", {{"a", "1 2 3"}}, "a"},
        {"a=b+c", {{"a", "b+c"}}, "a"},
        {"a=b%20c", {{"a", "b c"}}, "a"},
        {"a%20b=c", {{"a%20b", "c"}}, "a%20b"}, // names are not decoded
        {"a=%zz", {{"a", "S"}}, "a"},
        {"a=x%00y", {{"a", "x"}}, "a"},
        {"a=b=c", {{"a", "b=c"}}, "a"},
        {"a=1&", {{"a", "1"}}, "a"},
        {"a=", {{"a", ""}}, "a"},
        {"a=%", {{"a", "%"}}, "a"},
        {"=b", {{"", "b"}}, ""},
        {"&a=1", {{"a", "1"}}, ""},
        // A piece without "=" stores nothing and leaves the pieces after it whole.
        {"a&b=1", {{"b", "1"}}, "a"},
        {"a&&b=%41", {{"b", "A"}}, "a"},
        {"a", {}, "a"},
        {"", {}, ""},
        {"a=%E9", {}, "a"}, // not UTF-8: not stored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        json_object_clear(params);
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        __parse_cgi_str(buf.data());
        EXPECT_EQ(contents(params), c.stored);
        EXPECT_STREQ(buf.data(), c.left);
    }
    __parse_cgi_str(nullptr); // harmless
}

TEST_F(DecoderTest, ParseCgiStrJoinsIntoSixtyFourBytes) {
    set_param(params, "sesid", "12345");
    const std::string a40(40, 'a'), b40(40, 'b');
    std::string text = "sesid=9&x=" + a40 + "&x=" + b40 + "&y=%E9&y=ok&z=%E9";
    set_param(params, "z", "kept");
    __parse_cgi_str(text.data());
    EXPECT_STREQ(get_param(params, "sesid"), "12345 9");
    EXPECT_EQ(get_param(params, "x"), (a40 + " " + b40).substr(0, 63));
    EXPECT_STREQ(get_param(params, "y"), "ok");
    EXPECT_STREQ(get_param(params, "z"), "kept"); // "kept \xE9" is refused whole

    // A join that cuts a multi-byte character in two is not UTF-8 either.
    std::string cut = "w=" + std::string(61, 'w') + "&w=%C3%A9";
    __parse_cgi_str(cut.data());
    EXPECT_EQ(get_param(params, "w"), std::string(61, 'w'));
}

TEST_F(DecoderTest, GetCgiParamDecodesOnlyGetQueriesInTheEnvironmentsText) {
    struct Case {
        const char *method; // null: unset
        const char *query;
        pairs stored;
        const char *left; // QUERY_STRING afterwards
    };
    const Case cases[] = {
        {"GET", "a=1&b=%41", {{"a", "1"}, {"b", "A"}}, "a"},
        {"GET", "&a=1", {{"a", "1"}}, ""},
        {"GET", "=x", {{"", "x"}}, ""},
        {"get", "a=1", {}, "a=1"},
        {"POST", "a=1", {}, "a=1"}, // no CONTENT_TYPE: nothing at all
        {"PUT", "a=1", {}, "a=1"},
        {"HEAD", "a=1", {}, "a=1"},
        {nullptr, "a=1", {}, "a=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.method ? c.method : "(unset)") + " " + c.query);
        json_object_clear(params);
        if (c.method)
            setenv("REQUEST_METHOD", c.method, 1);
        else
            unsetenv("REQUEST_METHOD");
        setenv("QUERY_STRING", c.query, 1);
        EXPECT_EQ(get_cgi_param(nullptr), nullptr);
        EXPECT_EQ(contents(params), c.stored);
        EXPECT_STREQ(getenv("QUERY_STRING"), c.left);
    }
    setenv("REQUEST_METHOD", "GET", 1);
    unsetenv("QUERY_STRING");
    EXPECT_EQ(get_cgi_param(nullptr), nullptr);
    EXPECT_EQ(json_object_size(params), 0u);
}

TEST_F(DecoderTest, CookiePieces) {
    struct Case {
        const char *header;
        pairs stored;
    };
    const Case cases[] = {
        {"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1"}}}, // the next piece begins at "=2"
        {"x; a=1", {{"a", "1"}}},
        {"n=%u2116", {{"n", "\xE2\x84\x96"}}},
        {"n=%u2116%u2116", {{"n", "\xE2\x84\x96\xE2\x84\x96"}}},
        {"a%3Db", {{"a", "b"}}}, // decoded whole: name and value together
        {"a=%", {{"a", "%"}}},
        {"a=1; ", {{"a", "1"}}},
        {"a=1;", {{"a", "1"}}},
        {"a; b=2", {{"b", "2"}}}, // a one-byte piece is skipped
        {"a=x%00y", {{"a", "x"}}},
        {"a=%E9; b=2", {{"b", "2"}}},
        {"a=1\r\nb=2", {{"a", "1"}, {"b", "2"}}}, // "\n" goes as the byte after the "\r"
        {"a=1\r\n b=2", {{"a", "1"}}},            // ...and then the next piece is "=2"
        {"", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        json_object_clear(params);
        json_object_clear(cookies);
        setenv("HTTP_COOKIE", c.header, 1);
        get_cookies();
        EXPECT_EQ(contents(cookies), c.stored);
        EXPECT_EQ(contents(params), pairs{}) << "none of these is a cookie of the interface";
    }
    EXPECT_STREQ(getenv("HTTP_COOKIE"), "") << "the environment's own text is not changed";
}

// Only the interface's own cookies become request parameters, replacing
// one of the query or body; any other (which a program on another port of
// the host may have set) is kept as a cookie and steers nothing.
TEST_F(DecoderTest, OnlyTheInterfacesCookiesBecomeParameters) {
    set_param(params, "session_num", "from the query");
    set_param(params, "v2_view", "from the query");
    setenv("HTTP_COOKIE",
           "session_num=s1; current_login=admin; user_ip=10.0.0.1; cookie_lang=tr; v2=y; "
           "v2_action=logout; v2_view=info.html; rs_type=html; session_numb=x; cookie=1",
           1);
    get_cookies();
    EXPECT_EQ(contents(params), (pairs{{"cookie_lang", "tr"},
                                       {"current_login", "admin"},
                                       {"session_num", "s1"},
                                       {"user_ip", "10.0.0.1"},
                                       {"v2_view", "from the query"}}));
    EXPECT_EQ(json_object_size(cookies), 10u);
}

TEST_F(DecoderTest, CookiesReplaceAndStopAfterTwentyPieces) {
    std::string header;
    for (int i = 1; i <= 25; i++)
        header += "c" + std::to_string(i) + "=" + std::to_string(i) + "; ";
    setenv("HTTP_COOKIE", header.c_str(), 1);
    get_cookies();
    EXPECT_EQ(json_object_size(cookies), 20u);
    EXPECT_STREQ(get_param(cookies, "c20"), "20");
    EXPECT_EQ(get_param(cookies, "c21"), nullptr);
    // A cookie of the interface replaces the parameter, not joined to it.
    setenv("HTTP_COOKIE", "cookie_lang=tr", 1);
    set_param(params, "cookie_lang", "from the query");
    get_cookies();
    EXPECT_STREQ(get_param(params, "cookie_lang"), "tr");

    // The interface's own cookies count wherever they stand: cookies set
    // from another port ahead of them must not push the session out.
    json_object_clear(cookies);
    header = "";
    for (int i = 0; i < 30; i++) header += "j" + std::to_string(i) + "=1; ";
    header += "session_num=s1";
    setenv("HTTP_COOKIE", header.c_str(), 1);
    get_cookies();
    EXPECT_STREQ(get_param(params, "session_num"), "s1");
    EXPECT_EQ(json_object_size(cookies), 20u);

    // Skipped pieces count towards the twenty.
    json_object_clear(cookies);
    header = "";
    for (int i = 0; i < 19; i++) header += "x; ";
    header += "z=1; y=2";
    setenv("HTTP_COOKIE", header.c_str(), 1);
    get_cookies();
    EXPECT_EQ(contents(cookies), (pairs{{"z", "1"}}));
}

TEST_F(DecoderTest, UnsetCookieHeaderAddsNothing) {
    get_cookies();
    EXPECT_EQ(json_object_size(params), 0u);
    EXPECT_EQ(json_object_size(cookies), 0u);
}

} // namespace
