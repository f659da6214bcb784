/*
 * Tests for the parameter store kept in a jansson object and for the small string helpers around
 * it. Values go in through set_param, add_param and parse_param and come out through get_param,
 * get_int_param and __get_param; the tests pin down how invalid UTF-8, null arguments, deletion
 * and non-string entries are handled. The remaining tests check path lookup in nested objects,
 * random strings, file checks and the replace and quote-stripping helpers, each with a table of
 * inputs and expected results.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/state.h"
#include "input/params.h"

namespace {

// The object goes to free_parameters after each test, so entries a test leaves behind need no
// separate release.
struct ParamsTest : ::testing::Test {
    json_t *obj = json_object();
    ~ParamsTest() override { free_parameters(obj); }
};

TEST_F(ParamsTest, StoreReplaceDeleteAndRefuseInvalidUtf8) {
    set_param(obj, "a", "1");
    // This pointer is checked again after "a" is replaced, to show that texts handed out earlier
    // stay readable.
    const char *first = get_param(obj, "a");
    ASSERT_STREQ(first, "1");
    set_param(obj, "a", "2");
    EXPECT_STREQ(get_param(obj, "a"), "2");
    // A text handed out earlier stays valid after its entry was replaced.
    EXPECT_STREQ(first, "1");

    set_param(obj, "a", "\xE9");
    EXPECT_STREQ(get_param(obj, "a"), "2") << "a value that is not UTF-8 must not replace";
    // A key that is not UTF-8 is refused as well, so the object still has only "a".
    set_param(obj, "\xE9", "x");
    EXPECT_EQ(json_object_size(obj), 1u);

    const char *before_delete = get_param(obj, "a");
    // A null value deletes the entry, yet the text fetched just before it stays valid.
    set_param(obj, "a", nullptr);
    EXPECT_EQ(get_param(obj, "a"), nullptr);
    EXPECT_STREQ(before_delete, "2");
    set_param(obj, "absent", nullptr); // harmless

    // Null objects and names are ignored; lookups in them give null.
    set_param(nullptr, "a", "1");
    // The size is 0 here because "a" was deleted above and every call since was ignored.
    add_param(obj, nullptr, "1");
    EXPECT_EQ(get_param(nullptr, "a"), nullptr);
    EXPECT_EQ(json_object_size(obj), 0u);

    // Only strings are handed out.
    json_object_set_new(obj, "n", json_integer(3));
    // An entry that is not a string, such as one set directly through jansson, reads as absent.
    EXPECT_EQ(get_param(obj, "n"), nullptr);
}

TEST_F(ParamsTest, GetIntParam) {
    struct Case {
        const char *value; // null: absent
        int expected;
    };
    // The number is read from the front of the text: leading blanks and a sign are taken, and
    // parsing stops at the first non-digit. A text with no digits gives 0, and an absent entry
    // leaves *v as it was (99).
    const Case cases[] = {{"12abc", 12}, {"abc", 0}, {"  -7", -7}, {"+3", 3}, {nullptr, 99}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        set_param(obj, "n", c.value);
        int v = 99;
        const char *text = get_int_param(obj, "n", &v);
        EXPECT_EQ(v, c.expected);
        if (c.value)
            EXPECT_STREQ(text, c.value);
        else
            EXPECT_EQ(text, nullptr);
        // Passing no out pointer still returns the same text.
        EXPECT_EQ(get_int_param(obj, "n", nullptr), text);
    }
}

// Strings come back as they are stored, objects and arrays as compact JSON text, and other scalars
// as null.
TEST_F(ParamsTest, GetParamInternalGivesJsonTextOfContainers) {
    set_param(obj, "s", "plain");
    json_object_set_new(obj, "o", json_pack("{s:i,s:[i,i]}", "a", 1, "b", 2, 3));
    json_object_set_new(obj, "i", json_integer(5));
    json_object_set_new(obj, "t", json_true());
    EXPECT_STREQ(__get_param(obj, "s"), "plain");
    const char *o = __get_param(obj, "o");
    EXPECT_STREQ(o, "{\"a\":1,\"b\":[2,3]}");
    free(const_cast<char *>(o));
    EXPECT_EQ(__get_param(obj, "i"), nullptr);
    EXPECT_EQ(__get_param(obj, "t"), nullptr);
    EXPECT_EQ(__get_param(obj, "missing"), nullptr);
    EXPECT_EQ(__get_param(nullptr, "s"), nullptr);
}

TEST_F(ParamsTest, ParseParamLines) {
    struct Case {
        const char *line;
        const char *name; // null: nothing stored
        const char *value;
    };
    // The name runs up to the first '=' or space, and blanks after that separator are skipped.
    // Lines that start with '#' or a space, that have no name, or that end right after '=' store
    // nothing, while "a=  " stores an empty value.
    const Case cases[] = {
        {"a=b", "a", "b"},
        {"a= b", "a", "b"},
        {"a b", "a", "b"},
        {"a = b", "a", "= b"}, // the separator is the space; '=' is not white space
        {"a=b=c", "a", "b=c"},
        {"a=  ", "a", ""},
        {"a=b \r\n", "a", "b \r\n"}, // trailing white space stays
        {"\ta=b", "a", "b"},
        {"a", nullptr, nullptr},
        {"a=", nullptr, nullptr},
        {"#x=y", nullptr, nullptr},
        {" a=b", nullptr, nullptr},
        {"=b", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        json_t *o = json_object();
        parse_param(o, c.line);
        if (c.name) {
            EXPECT_EQ(json_object_size(o), 1u);
            EXPECT_STREQ(get_param(o, c.name), c.value);
        } else {
            EXPECT_EQ(json_object_size(o), 0u);
        }
        json_decref(o);
    }
}

TEST(JsonByFullname, Paths) {
    json_t *root = json_pack("{s:{s:{s:s}}}", "a", "b", "c", "x");
    struct Case {
        const char *path;
        const char *expected; // the string found, "root", or null
    };
    // Empty segments are skipped, so "a//b/c/" finds the same string and "" or "/" gives the root;
    // descending past a string gives null.
    const Case cases[] = {{"a/b/c", "x"}, {"a//b/c/", "x"},   {"/a/b/c", "x"},     {"", "root"},
                          {"/", "root"},  {"a/x/c", nullptr}, {"a/b/c/d", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        json_t *v = json_object_get_by_fullname(root, c.path);
        if (!c.expected)
            EXPECT_EQ(v, nullptr);
        else if (strcmp(c.expected, "root") == 0)
            EXPECT_EQ(v, root);
        else
            EXPECT_STREQ(json_string_value(v), c.expected);
    }
    EXPECT_EQ(json_object_get_by_fullname(nullptr, "a"), nullptr);
    EXPECT_EQ(json_object_get_by_fullname(root, nullptr), nullptr);
    json_decref(root);
}

TEST(StringUtilities, RandString) {
    // A length of 0 still gives an allocated empty string.
    char *empty = rand_string(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    free(empty);
    // Every character from the alphabet, and no two draws alike.
    char *a = rand_string(15), *b = rand_string(15);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(strlen(a), 15u);
    EXPECT_EQ(strspn(a, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), 15u);
    EXPECT_STRNE(a, b);
    free(a);
    free(b);
    // Over many draws every one of the 62 characters turns up.
    char *many = rand_string(20000);
    ASSERT_NE(many, nullptr);
    // Counts each byte value; across 20000 draws all 62 letters and digits are expected to appear.
    int seen[256] = {};
    for (const char *p = many; *p; p++) seen[static_cast<unsigned char>(*p)]++;
    int distinct = 0;
    for (int n : seen) distinct += n > 0;
    EXPECT_EQ(distinct, 62);
    free(many);
}

TEST(StringUtilities, FileExists) {
    // This path always exists on Linux.
    EXPECT_EQ(file_exists("/proc/self/status"), 1);
    EXPECT_EQ(file_exists("/nonexistent/file"), 0);
    EXPECT_EQ(file_exists(nullptr), 0);
}

TEST(StringUtilities, ChrReplace) {
    struct Case {
        char from, to;
        const char *text;
        const char *expected; // null: null result
    };
    // A target of 0 removes the matched character, a source of 0 gives null, and a null text gives
    // null.
    const Case cases[] = {{' ', '_', "a b c", "a_b_c"},
                          {'a', 0, "banana", "bnn"},
                          {0, 'x', "abc", nullptr},
                          {'a', 'b', nullptr, nullptr},
                          {'x', 'y', "", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        char *r = chr_replace(c.from, c.to, c.text);
        if (c.expected)
            EXPECT_STREQ(r, c.expected);
        else
            EXPECT_EQ(r, nullptr);
        free(r);
    }
    // 1023 characters is the longest text accepted; one more gives null.
    std::string limit(1023, 'a');
    char *r = chr_replace('a', 'b', limit.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r), std::string(1023, 'b'));
    free(r);
    limit += 'a';
    EXPECT_EQ(chr_replace('a', 'b', limit.c_str()), nullptr);
}

TEST(StringUtilities, StrReplace) {
    struct Case {
        const char *pattern, *replacement, *subject, *expected;
    };
    // The subject is scanned once from left to right and inserted text is not scanned again, so
    // each of the three a's becomes "aa" and the result has six.
    const Case cases[] = {{"a", "aa", "aaa", "aaaaaa"}, // no replacement is replaced again
                          {"%", "%%", "50%", "50%%"},
                          {"<", "&lt;", "<b><", "&lt;b>&lt;"},
                          {"xy", "", "axyb", "ab"},
                          {"q", "r", "none", "none"},
                          {"%u2116", "\xE2\x84\x96", "n=%u2116;", "n=\xE2\x84\x96;"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        char *r = str_replace(c.pattern, c.replacement, c.subject);
        EXPECT_STREQ(r, c.expected);
        EXPECT_NE(r, c.subject); // always a separate copy
        free(r);
    }
    EXPECT_EQ(str_replace("a", "b", nullptr), nullptr);
}

TEST(StringUtilities, StripQuot) {
    struct Case {
        const char *text;
        const char *expected; // null: null result
    };
    const Case cases[] = {{"\"report.bin\"", "report.bin"},
                          {"report.bin", "report.bin"},
                          {"\"a\\\"", "a\""},
                          {"\\\"x\\\"", "\"x\""},
                          {"\"\"", ""},
                          {"", nullptr},
                          {"\"a\"\r\nrest", "\"a\"\r\nrest" + 1}, // only the first line counts
                          {"\"a\"\nrest", "a"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char buf[64];
        // strip_quot works in place, so each case is copied into a writable buffer; the result
        // points into that buffer and is not freed.
        snprintf(buf, sizeof buf, "%s", c.text);
        char *r = strip_quot(buf);
        if (c.expected)
            EXPECT_STREQ(r, c.expected);
        else
            EXPECT_EQ(r, nullptr);
    }
    // A null text gives null, just as an empty one does.
    EXPECT_EQ(strip_quot(nullptr), nullptr);
}

} // namespace
