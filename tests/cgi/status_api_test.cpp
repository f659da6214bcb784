// The status API and the request token: the guards, the batch forms and the
// device status block, byte for byte, with the daemon calls they make.
#include <gtest/gtest.h>

#include <cstring>

#include "cgi/status_api.h"
#include "tests/unit_env.h"

namespace {

// Each test starts with X_CSRF_TOKEN set to the value the guard accepts and SERVER_PROTOCOL unset;
// env holds the device answers given through set_device and records the daemon calls that ops
// reads back.
class StatusApi : public ::testing::Test {
  protected:
    unit_env env;
    void SetUp() override {
        setenv("X_CSRF_TOKEN", "qolvi", 1);
        unsetenv("SERVER_PROTOCOL");
    }
    void TearDown() override { unsetenv("X_CSRF_TOKEN"); }
    // The reply's body; the header block must be the plain-text one.
    std::string body() {
        // An empty capture is returned as it is, so guard cases can compare with "". Otherwise the
        // reply must begin with the 200 plain-text status line even though SERVER_PROTOCOL is
        // unset, and a reply without an empty line yields a marked text that fails any body
        // comparison.
        std::string raw = unit_env::capture([] { print_status_response(); });
        if (raw.empty()) return raw;
        size_t end = raw.find("\r\n\r\n");
        EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\nContent-type: text/plain\r\n", 0), 0u) << raw;
        return end == std::string::npos ? "no header block: " + raw : raw.substr(end + 4);
    }
    // The daemon calls as "op [args]".
    std::vector<std::string> ops() {
        // Each recorded call is a JSON line with op and args; args is dumped compactly, so op
        // CallRPC with args [5,null,0,0] becomes "CallRPC [5,null,0,0]".
        std::vector<std::string> out;
        for (const std::string &line : env.calls()) {
            json_t *j = json_loads(line.c_str(), 0, nullptr);
            char *args = json_dumps(json_object_get(j, "args"), JSON_COMPACT);
            out.push_back(std::string(json_string_value(json_object_get(j, "op"))) + " " + args);
            free(args);
            json_decref(j);
        }
        return out;
    }
};

// The status block of a device that answers nothing.
const char *const kQuietBlock = "\"getConfigStatus\":0,\n\"needReset\":0,\n\"passwStatus\":0,\n"
                                "\"defaultConf\":0,\n\"lteStatus\":0,\n\"pinstatus\": 0,\n"
                                "\"auth\": false,\n\"deviceResponse\": true\n}\n";

// check_request_token returns nonzero to refuse. tokenget is read as a leading integer, so leading
// zeros, trailing letters, a leading space or a plus sign still give 195, while no digits, empty
// or absent refuse. An empty session sums to 0, so "abc" and "0" pass but an absent tokenget still
// refuses; with no session nothing is checked. default_conf 20 accepts any token, 19 does not.
TEST_F(StatusApi, RequestToken) {
    struct Case {
        const char *session_num; // null: absent
        const char *tokenget;
        int factory; // default_conf
        int refused;
    };
    // "ab" sums to 97 + 98 = 195; "é" is the bytes 0xC3 0xA9, -61 + -87 = -148.
    const Case cases[] = {
        {"ab", "195", 0, 0},       {"ab", "0195", 0, 0},
        {"ab", "195abc", 0, 0},    {"ab", " +195", 0, 0},
        {"ab", "196", 0, 1},       {"ab", "194", 0, 1},
        {"ab", "abc", 0, 1},       {"ab", "", 0, 1},
        {"ab", nullptr, 0, 1},     {"\xc3\xa9", "-148", 0, 0},
        {"\xc3\xa9", "148", 0, 1}, {"", "abc", 0, 0},
        {"", "0", 0, 0},           {"", nullptr, 0, 1},
        {nullptr, nullptr, 0, 0},  {nullptr, "7", 0, 0},
        {"ab", "196", 20, 0},      {"ab", nullptr, 20, 0},
        {"ab", "196", 19, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.session_num ? c.session_num : "(absent)") + " / " +
                     (c.tokenget ? c.tokenget : "(absent)") + " / " + std::to_string(c.factory));
        set_param(params, "session_num", c.session_num);
        set_param(params, "tokenget", c.tokenget);
        default_conf = c.factory;
        EXPECT_EQ(check_request_token() != 0, c.refused != 0);
    }
}

// A refused token, or an X_CSRF_TOKEN that is unset, empty or differs in any byte or letter case,
// yields no output at all, not even a header, and leaves in_curly_brackets at 0; the daemon sees
// only get_auth_state, so res_cmd0 never runs.
TEST_F(StatusApi, GuardsWriteNothing) {
    struct Case {
        const char *tokenget;
        const char *csrf; // null: unset
    };
    const Case cases[] = {
        {"196", "qolvi"}, {nullptr, "qolvi"}, {"195", nullptr},
        {"195", ""},      {"195", "qolvix"},  {"195", "QOLVI"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tokenget ? c.tokenget : "-") + " " + (c.csrf ? c.csrf : "-"));
        env.set_device("{}");
        env.set_params(
            {{"session_num", "ab"}, {"tokenget", c.tokenget}, {"rq", "1"}, {"res_cmd0", "5"}});
        if (c.csrf)
            setenv("X_CSRF_TOKEN", c.csrf, 1);
        else
            unsetenv("X_CSRF_TOKEN");
        EXPECT_EQ(unit_env::capture([] { print_status_response(); }), "");
        EXPECT_EQ(ops(), std::vector<std::string>{"get_auth_state []"});
        EXPECT_EQ(in_curly_brackets, 0);
    }
    // Restoring both values shows that the same setup is answered, so the empty outputs come from
    // the guards alone.
    setenv("X_CSRF_TOKEN", "qolvi", 1);
    set_param(params, "tokenget", "195");
    EXPECT_NE(unit_env::capture([] { print_status_response(); }), "");
}

// A standard CGI server passes the header as HTTP_X_CSRF_TOKEN; it counts only
// while the device's own variable is not set at all.
TEST_F(StatusApi, CsrfHeaderUnderItsCgiName) {
    struct Case {
        const char *mapped; // X_CSRF_TOKEN, null: unset
        const char *header; // HTTP_X_CSRF_TOKEN, null: unset
        bool answered;
    };
    // While X_CSRF_TOKEN is set, even to an empty value, it alone decides: a wrong header is
    // ignored beside a right one, and a right header cannot make up for an empty or wrong one.
    const Case cases[] = {
        {nullptr, "qolvi", true},  {nullptr, "qolvix", false}, {nullptr, "", false},
        {nullptr, nullptr, false}, {"qolvi", "wrong", true},   {"wrong", "qolvi", false},
        {"", "qolvi", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mapped ? c.mapped : "-") + " " + (c.header ? c.header : "-"));
        env.set_params({{"session_num", "ab"}, {"tokenget", "195"}});
        if (c.mapped)
            setenv("X_CSRF_TOKEN", c.mapped, 1);
        else
            unsetenv("X_CSRF_TOKEN");
        if (c.header)
            setenv("HTTP_X_CSRF_TOKEN", c.header, 1);
        else
            unsetenv("HTTP_X_CSRF_TOKEN");
        std::string out = unit_env::capture([] { print_status_response(); });
        // Unset at once because TearDown only unsets X_CSRF_TOKEN.
        unsetenv("HTTP_X_CSRF_TOKEN");
        if (c.answered)
            EXPECT_NE(out.find("\"deviceResponse\": true"), std::string::npos) << out;
        else
            EXPECT_EQ(out, "");
    }
}

// Without rq the reply holds only the upload flag and deviceResponse, and the daemon sees only
// get_auth_state even though res_save and res_cmd are given.
TEST_F(StatusApi, WithoutRqOnlyTheUploadFlag) {
    struct Case {
        int loaded;
        const char *body;
    };
    // upload is true for any nonzero loaded_data_size, the -1 of a failed upload included.
    const Case cases[] = {
        {0, "{\n\"upload\": false,\n\"deviceResponse\": true\n}\n"},
        {1234, "{\n\"upload\": true,\n\"deviceResponse\": true\n}\n"},
        {-1, "{\n\"upload\": true,\n\"deviceResponse\": true\n}\n"}, // a failed upload
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.loaded);
        env.set_device("{}");
        env.set_params({{"res_save", ""}, {"res_cmd", "5"}});
        // Set directly on the global that the reply reads.
        loaded_data_size = c.loaded;
        EXPECT_EQ(body(), c.body);
        EXPECT_EQ(ops(), std::vector<std::string>{"get_auth_state []"});
        EXPECT_EQ(in_curly_brackets, 2);
    }
}

// rq is read as a count: 0, a negative number or no digits give a list holding only the closing
// null and run nothing; "y" runs the unnumbered request once and writes its fragment straight into
// the object. For rq n, requests 0 to n-1 are run from the numbered names and the list ends with
// null.
TEST_F(StatusApi, BatchForms) {
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> params;
        const char *batch;            // the reply between the upload flag and the status block
        std::vector<std::string> ops; // daemon calls before the status block
    };
    // Request 0 of the rq 2 case has no numbered names, so the unnumbered res_cmd 5 is not run and
    // its entry shows status 0. In the last case "a|b" is split at the bar into ["a","b"], and
    // res_cmd_type nbl turns the call into CallRPCNonBlocking, whose entry shows status 20 instead
    // of the procedure's 7.
    const Case cases[] = {
        {"rq 0", {{"rq", "0"}, {"res_cmd0", "5"}}, "\"rq\": [\nnull\n]", {}},
        {"rq negative", {{"rq", "-3"}}, "\"rq\": [\nnull\n]", {}},
        {"rq without digits", {{"rq", "abc"}, {"res_cmd0", "5"}}, "\"rq\": [\nnull\n]", {}},
        {"rq y: the fragment stands in the object",
         {{"rq", "y"}, {"res_cmd", "5"}, {"res_cmd0", "6"}},
         "\"status\":7",
         {"CallRPC [5,null,0,0]"}},
        {"rq 1",
         {{"rq", "1"}, {"res_cmd0", "5"}},
         "\"rq\": [\n{\n\"status\":7},\nnull\n]",
         {"CallRPC [5,null,0,0]"}},
        {"numbered requests replace the client's unnumbered ones",
         {{"rq", "2"},
          {"res_config_id", "9"},
          {"res_cmd", "5"},
          {"res_config_id1", "9"},
          {"res_config_action1", "0"},
          {"res_struct_size1", "0"},
          {"res_json1", ""}},
         "\"rq\": [\n{\n\"status\":0},\n{\n\"status\":20,\n\"config_id\": 9,\n\"resident\": "
         "[\"5%%\"]},\nnull\n]",
         {"ReadFromDaemon [9]"}},
        {"every name is copied",
         {{"rq", "2"},
          {"res_json0", ""},
          {"res_delex0", ""},
          {"res_config_action0", "2"},
          {"res_config_id0", "4"},
          {"res_pos0", "1"},
          {"res_buf0", "a|b"},
          {"res_struct_size0", "2"},
          {"res_addition0", "x"},
          {"res_data_type0", "fields"},
          {"res_cmd1", "5"},
          {"res_cmd_type1", "nbl"}},
         "\"rq\": [\n{\n\"status\":0},\n{\n\"status\":20},\nnull\n]",
         {"DeleteOnDaemonEx [4,1,[\"a\",\"b\"],8,\"x\"]", "CallRPCNonBlocking [5,null]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        env.set_device(R"({"procedures": {"5": 7},
                       "messages": {"9": {"status": 20, "data": "[\"5%\"]"}}})");
        // params is emptied and res_save set again for each case, so no name from an earlier case
        // is carried in.
        json_object_clear(params);
        set_param(params, "res_save", "");
        for (const auto &p : c.params) set_param(params, p.first, p.second);
        // The device here answers none of the status calls, so every case ends with the quiet
        // block.
        std::string expected =
            std::string("{\n\"upload\": false,\n") + c.batch + ",\n" + kQuietBlock;
        std::string got = body();
        EXPECT_EQ(got, expected);
        std::vector<std::string> want = {"get_auth_state []"};
        want.insert(want.end(), c.ops.begin(), c.ops.end());
        // The status block makes these ten daemon calls in this order in every case, after the
        // batch's own calls.
        for (const char *op :
             {"CallRPC [19,null,0,0]", "CallRPC [37,null,0,0]", "CallRPC [38,null,0,0]",
              "CallRPC [41,null,0,0]", "ReadFromDaemon [205]", "ReadFromDaemon [178]",
              "ReadFromDaemon [82]", "CallRPC [16,null,0,0]", "ReadFromDaemon [35]",
              "CallRPC [20,null,0,0]"})
            want.push_back(op);
        EXPECT_EQ(ops(), want);
    }
    // After the batch the unnumbered names hold the last request's values.
    EXPECT_STREQ(get_param(params, "res_cmd"), "5");
    // res_buf was given only as res_buf0 and request 1 had none, so copying the last request's
    // names left it unset.
    EXPECT_EQ(get_param(params, "res_buf"), nullptr);
}

// Every status call is answered: the procedure results 1, 2, 3, 20 and -4 land in getConfigStatus,
// needReset, passwStatus, defaultConf and pinstatus; message 205 with status 76 adds lte_subnet
// from its data; need_update true becomes available 1 with the version's escaped quotes kept; and
// the data of 82 and 35 is written as it is into usb_volume and rpcWiFi.
TEST_F(StatusApi, FullStatusBlock) {
    env.set_device(R"({
        "accounts": [{"login": "root", "password": "pw"}],
        "procedures": {"19": 1, "37": 2, "38": 3, "41": 20, "16": -4},
        "messages": {
            "205": {"status": 76, "data": "[\"10.0.0.0/8\"]"},
            "178": {"status": 20, "data": "{\"need_update\": true, \"version\": \"2.0 \\\"beta\\\"\", \"enable\": true, \"server\": \"upd.example\"}"},
            "82": {"status": 20, "data": "{\"free\": \"50%\"}"},
            "35": {"status": 20, "data": "{\"CountryCode\": \"50%\"}"}}})");
    // Logging in with the account's own login and password is what makes auth true in the reply.
    set_auth_data("root", "pw");
    // The connections answer and its parsed form are filled here directly rather than through a
    // daemon call; their data becomes rpcWAN.
    answer_connections.status = 20;
    answer_connections.data = const_cast<char *>("{\"load\": \"50%\"}");
    json_conns = json_loads(answer_connections.data, 0, nullptr);
    env.set_params({{"rq", "0"}});
    EXPECT_EQ(body(), "{\n\"upload\": false,\n\"rq\": [\nnull\n],\n"
                      "\"getConfigStatus\":1,\n\"needReset\":2,\n\"passwStatus\":3,\n"
                      "\"defaultConf\":20,\n"
                      "\"lteStatus\":76,\n\"lte_subnet\": [\"10.0.0.0/8\"],\n"
                      "\"autoupdate\": {\n\"available\": 1,\n\"version\": \"2.0 \\\"beta\\\"\",\n"
                      "\"enable\": true,\n\"server\": \"upd.example\"\n},\n"
                      "\"usb_volume\": {\"free\": \"50%\"},\n"
                      "\"pinstatus\": -4,\n"
                      "\"rpcWAN\": {\"load\": \"50%%\"},\n"
                      "\"rpcWiFi\": {\"CountryCode\": \"50%\"},\n"
                      "\"auth\": true,\n\"deviceResponse\": true\n}\n");
    // defaultConf is also kept in the global default_conf, the value check_request_token consults.
    EXPECT_EQ(default_conf, 20);
    EXPECT_EQ(in_curly_brackets, 2);
    // res_save absent: no save.
    EXPECT_EQ(ops().back(), "ReadFromDaemon [35]");
}

TEST_F(StatusApi, OptionalLines) {
    struct Case {
        const char *what;
        const char *messages; // the device's "messages"
        const char *present;  // a text the reply holds, or null
        const char *absent;   // a text it must not hold, or null
    };
    // lte_subnet appears only for status 76 with text. autoupdate is written whenever the data
    // parses and the status is 20, a field of the wrong type reading as 0, false or an empty
    // string, as in the array case; unparsable data or another status leaves it out. usb_volume
    // and rpcWiFi need status 20 and text, and with no snapshot rpcWAN is left out.
    const Case cases[] = {
        {"LTE up", R"({"205": {"status": 20, "data": "x"}})", "\"lteStatus\":20,\n\"pinstatus",
         "lte_subnet"},
        {"LTE 76 without text", R"({"205": {"status": 76, "data": null}})",
         "\"lteStatus\":76,\n\"pinstatus", "lte_subnet"},
        {"update state, flags off",
         R"({"178": {"status": 20, "data": "{\"need_update\": false, \"version\": \"1\", \"server\": \"s\"}"}})",
         "\"autoupdate\": {\n\"available\": 0,\n\"version\": \"1\",\n\"enable\": false,\n"
         "\"server\": \"s\"\n},\n",
         nullptr},
        {"update state without version and server",
         R"({"178": {"status": 20, "data": "{\"need_update\": 1, \"enable\": \"true\", \"version\": 2}"}})",
         "\"autoupdate\": {\n\"available\": 0,\n\"version\": \"\",\n\"enable\": false,\n"
         "\"server\": \"\"\n},\n",
         nullptr},
        {"update state in an array", R"({"178": {"status": 20, "data": "[1]"}})",
         "\"available\": 0,", nullptr},
        {"update state that does not parse", R"({"178": {"status": 20, "data": "{oops"}})", nullptr,
         "autoupdate"},
        {"update state failed", R"({"178": {"status": 21, "data": "{}"}})", nullptr, "autoupdate"},
        {"USB without text", R"({"82": {"status": 20, "data": null}})", nullptr, "usb_volume"},
        {"USB failed", R"({"82": {"status": 58, "data": "{}"}})", nullptr, "usb_volume"},
        {"Wi-Fi failed", R"({"35": {"status": 21, "data": "{}"}})", nullptr, "rpcWiFi"},
        {"Wi-Fi without text", R"({"35": {"status": 20, "data": null}})", nullptr, "rpcWiFi"},
        {"no snapshot", "{}", nullptr, "rpcWAN"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets just one message answer, so every other status call gets no answer.
        env.set_device(std::string(R"({"messages": )") + c.messages + "}");
        env.set_params({{"rq", "0"}});
        std::string got = body();
        if (c.present) {
            EXPECT_NE(got.find(c.present), std::string::npos) << got;
        }
        if (c.absent) {
            EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
        }
        // Whatever optional lines appear, every reply ends with auth false and deviceResponse
        // true.
        EXPECT_EQ(
            got.substr(got.size() - std::strlen("\"auth\": false,\n\"deviceResponse\": true\n}\n")),
            "\"auth\": false,\n\"deviceResponse\": true\n}\n");
    }
}

} // namespace
