#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/json_text.h"

namespace {

// What the general loader makes of the text, in a form that shows types,
// order and every byte; "null" when it refuses the text.
std::string general(const std::string &text) {
    json_t *value = json_loadb(text.data(), text.size(), 0, nullptr);
    if (!value) return "null";
    char *dump = json_dumps(value, JSON_ENCODE_ANY | JSON_COMPACT | JSON_ENSURE_ASCII);
    std::string out = dump ? dump : "?";
    free(dump);
    json_decref(value);
    return out;
}

std::string quick(const std::string &text) {
    json_t *value = json_text_load(text.data(), text.size());
    if (!value) return "null";
    char *dump = json_dumps(value, JSON_ENCODE_ANY | JSON_COMPACT | JSON_ENSURE_ASCII);
    std::string out = dump ? dump : "?";
    free(dump);
    json_decref(value);
    return out;
}

// Every text reads as the general loader reads it: the plain ones by the
// quick reader, the others by the loader itself, refusals included.
TEST(JsonText, ReadsEveryTextAsTheGeneralLoader) {
    const std::string nested(70, '[');
    const std::string cases[] = {
        // plain texts
        "{}",
        "[]",
        " \t\r\n{ } \n",
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"({"a": "x\"y\\z\/\b\f\n\r\t", "b": -42, "c": 0, "d": -0})",
        R"({"k":1,"k":2,"j":3})", // a repeated key: the last value, at the first place
        R"(["é", "€", "𝄞", "\u00e9"])",
        R"({"n": 123456789012345678})",
        R"({"n": 1234567890123456789, "m": 9223372036854775808})",
        R"({"r": 1.5, "e": 1e3, "E": -2E-2})",
        R"({"esc\"key": 1})",
        nested + std::string(70, ']'),
        // refused ones
        "",
        " ",
        "1",
        R"("text")",
        "true",
        "{",
        "[1,]",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({a:1})",
        "[01]",
        "[-]",
        "[1.]",
        "[.5]",
        "[+1]",
        "[tru]",
        "[truex]",
        "[nul]",
        "{} {}",
        "{}x",
        "[1 2]",
        R"(["a
b"])",
        "[\"\x01\"]",
        R"(["\x"])",
        R"(["\u12"])",
        R"(["\u0000"])",
        R"(["\ud800"])",
        "[\"\xc3\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe0\x80\xaf\"]",
        "[\"\xff\"]",
        "[\xc3\xa9]",
        std::string("[1,\0 2]", 7),
        std::string("{}\0", 3),
        std::string(3000, '[') + std::string(3000, ']'),
    };
    for (const auto &text : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(quick(text), general(text));
    }
}

// A text ends at its NUL, as json_loads reads it.
TEST(JsonText, TerminatedTextEndsAtItsNul) {
    json_t *value = json_text_load("[1] ");
    ASSERT_TRUE(value);
    EXPECT_EQ(json_integer_value(json_array_get(value, 0)), 1);
    json_decref(value);
    EXPECT_EQ(json_text_load(static_cast<const char *>(nullptr)), nullptr);
    EXPECT_EQ(json_text_load(""), nullptr);
}

} // namespace

namespace {

bool is_plain(unsigned char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
}

} // namespace

// The run of plain bytes never reaches past a byte that needs a look of its
// own, wherever in a word that byte sits and whatever comes before it (a
// space, a '!' or a '#' next to a control byte, a quote or a DEL is where a
// word-wide test can borrow across bytes). On a little-endian machine it
// stops exactly there.
TEST(JsonText, PlainRunStopsAtTheFirstByteThatIsNotPlain) {
    const unsigned char specials[] = {0x00, 0x01, 0x1f, '"', '\\', 0x7f, 0x80, 0xc3, 0xff};
    const unsigned char before[] = {'a', ' ', '!', '#', ']', '~', 0x21};
    const size_t word = sizeof(size_t);
    for (size_t length = 0; length <= 3 * word + 1; ++length)
        for (size_t at = 0; at <= length; ++at)
            for (unsigned char special : specials)
                for (unsigned char fill : before) {
                    std::string text(length, static_cast<char>(fill));
                    if (at < length) text[at] = static_cast<char>(special);
                    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
                    const size_t run = json_plain_run(p, p + length);
                    const size_t whole = length - length % word;
                    SCOPED_TRACE(testing::Message()
                                 << "length " << length << ", byte " << int(special) << " at " << at
                                 << " after " << int(fill));
                    ASSERT_LE(run, at < length ? at : length);
                    ASSERT_LE(run, whole);
                    for (size_t i = 0; i < run; ++i) ASSERT_TRUE(is_plain(p[i]));
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                    ASSERT_EQ(run, at < whole ? at : whole);
#endif
                }
}
