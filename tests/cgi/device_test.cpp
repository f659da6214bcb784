// The device context as the parameters show it: the DEVICE_VERSION_* set
// from message 67, and where "lang" comes from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/device.h"
#include "tests/unit_env.h"

namespace {

// The order of these names fixes the column order of version_params and of every expected vector
// below, so a case compares position by position.
const char *const kVersionParams[] = {
    "DEVICE_VERSION_NAME",    "DEVICE_VERSION_VERSION", "DEVICE_VERSION_BUILDTIME",
    "DEVICE_VERSION_VENDOR",  "DEVICE_VERSION_BUGS",    "DEVICE_VERSION_SUMMARY",
    "DEVICE_VERSION_BOARDID", "DEVICE_VERSION_LANG",
};

// The record is written escaped because message 67 carries its JSON as a string: callers wrap it
// in quotes, as in answer(20, "\"" + kFullRecord + "\"").
const char kFullRecord[] =
    R"({\"fw_name\": \"KV 100\", \"fw_version\": \"2.1\", \"fw_date\": \"2024-01-02\", )"
    R"(\"fw_vendor\": \"Kvelda\", \"fw_bugs\": \"none\", \"fw_summary\": \"s\", )"
    R"(\"fw_device_id\": \"B7\", \"lang\": \"eng\"})";
// Expected values in kVersionParams order: fw_date fills BUILDTIME and fw_device_id fills BOARDID.
const std::vector<std::string> kFullValues = {"KV 100", "2.1", "2024-01-02", "Kvelda",
                                              "none",   "s",   "B7",         "eng"};

// Builds a daemon answer from a status and raw JSON data, e.g. answer(20, "null") gives {"status":
// 20, "data": null}; the cases treat 20 as a good read and 58 or 3 as failed ones.
std::string answer(int status, const std::string &data_json) {
    return "{\"status\": " + std::to_string(status) + ", \"data\": " + data_json + "}";
}

// The values of the DEVICE_VERSION_* parameters, "-" for an absent one.
std::vector<std::string> version_params() {
    std::vector<std::string> values;
    for (const char *p : kVersionParams) {
        const char *v = get_param(params, p);
        values.push_back(v ? v : "-");
    }
    return values;
}

// Counts journal lines recording a ReadFromDaemon call that names message 67, so a test can tell
// whether the code read the device or relied on the request.
int reads_of_67(const test_device &dev) {
    int n = 0;
    for (const std::string &line : dev.journal())
        if (line.find("\"ReadFromDaemon\"") != std::string::npos &&
            line.find("[67]") != std::string::npos)
            n++;
    return n;
}

// On a failed or unanswered read the request's own values stay; on a good read every name is
// replaced, so a text that does not parse, a null text, or an fw_bugs of the wrong type leaves "-"
// even where the request had a value.
TEST(LoadDeviceVersion, OneRead) {
    const std::vector<std::string> request = {"req", "-", "-", "-", "req-bugs", "-", "-", "-"};
    struct Case {
        const char *what;
        std::string message; // the answer to message 67; empty: not listed
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"full record", answer(20, std::string("\"") + kFullRecord + "\""), kFullValues},
        {"fw_bugs of the wrong type",
         answer(20, R"("{\"fw_name\": \"KV\", \"fw_bugs\": 3, \"lang\": \"\"}")"),
         {"KV", "-", "-", "-", "-", "-", "-", ""}},
        {"failed read", answer(58, std::string("\"") + kFullRecord + "\""), request},
        {"not answered", "", request},
        {"text that does not parse", answer(20, R"("{\"fw_name\": ")"),
         std::vector<std::string>(8, "-")},
        {"no text", answer(20, "null"), std::vector<std::string>(8, "-")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With "{}" message 67 is not listed, which gives the "not answered" case.
        unit_env env(c.message.empty() ? "{}" : "{\"messages\": {\"67\": " + c.message + "}}");
        // What the request itself carried under these names.
        set_param(params, "DEVICE_VERSION_NAME", "req");
        // Set before each load so the expected vectors show which request values survive it.
        set_param(params, "DEVICE_VERSION_BUGS", "req-bugs");
        load_device_version();
        EXPECT_EQ(version_params(), c.expected);
    }
}

// Listing two answers for message 67 hands them out one per read; a failed second read keeps the
// first values, while a good one replaces all eight, members it lacks becoming "-".
TEST(LoadDeviceVersion, SecondReadReplacesTheFirst) {
    struct Case {
        const char *what;
        std::string first, second;
        std::vector<std::string> after_first, after_second;
    };
    const std::string full = answer(20, std::string("\"") + kFullRecord + "\"");
    const Case cases[] = {
        {"failed then good", answer(58, "null"), full, std::vector<std::string>(8, "-"),
         kFullValues},
        {"good then failed", full, answer(3, "null"), kFullValues, kFullValues},
        {"the same text twice", full, full, kFullValues, kFullValues},
        {"good then lacking members",
         full,
         answer(20, R"("{\"fw_version\": \"2.2\"}")"),
         kFullValues,
         {"-", "2.2", "-", "-", "-", "-", "-", "-"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unit_env env("{\"messages\": {\"67\": [" + c.first + ", " + c.second + "]}}");
        load_device_version();
        EXPECT_EQ(version_params(), c.after_first);
        load_device_version();
        EXPECT_EQ(version_params(), c.after_second);
        // Two reads even for the same text: nothing is cached between calls.
        EXPECT_EQ(reads_of_67(env.dev), 2);
    }
}

// A request lang, even empty, wins, then cookie_lang, and only then is message 67 read; a failed,
// unanswered or unparsable read, or a lang that is missing or not a string, gives "tur", but an
// empty device lang is kept.
TEST(SetLanguage, Precedence) {
    struct Case {
        const char *what;
        const char *lang;        // in the request; null: absent
        const char *cookie_lang; // likewise
        std::string message;     // answer to message 67; empty: not listed
        const char *expected;
        int reads;
    };
    const Case cases[] = {
        {"request lang wins", "fra", "deu", answer(20, R"("{\"lang\": \"eng\"}")"), "fra", 0},
        {"empty request lang counts", "", "deu", "", "", 0},
        {"cookie lang next", nullptr, "deu", answer(20, R"("{\"lang\": \"eng\"}")"), "deu", 0},
        {"device lang", nullptr, nullptr, answer(20, R"("{\"lang\": \"eng\"}")"), "eng", 1},
        {"empty device lang", nullptr, nullptr, answer(20, R"("{\"lang\": \"\"}")"), "", 1},
        {"failed read", nullptr, nullptr, answer(58, R"("{\"lang\": \"eng\"}")"), "tur", 1},
        {"not answered", nullptr, nullptr, "", "tur", 1},
        {"does not parse", nullptr, nullptr, answer(20, R"("{lang")"), "tur", 1},
        {"no lang member", nullptr, nullptr, answer(20, R"("{}")"), "tur", 1},
        {"lang of the wrong type", nullptr, nullptr, answer(20, R"("{\"lang\": 1}")"), "tur", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unit_env env(c.message.empty() ? "{}" : "{\"messages\": {\"67\": " + c.message + "}}");
        // A null value leaves the parameter absent.
        set_param(params, "lang", c.lang);
        set_param(params, "cookie_lang", c.cookie_lang);
        EXPECT_EQ(set_language(), 1);
        const char *lang = get_param(params, "lang");
        ASSERT_NE(lang, nullptr);
        EXPECT_STREQ(lang, c.expected);
        EXPECT_EQ(reads_of_67(env.dev), c.reads);
    }
}

} // namespace
