// Whole requests of a logged-in administrator and of others: the probe, the
// privilege gate, the guarded downloads, the page views with the information
// page, and the status API through the built handler.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <regex>
#include <string>
#include <sys/sysinfo.h>
#include <unistd.h>
#include <vector>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

// The session number of every logged-in test; log_in stores a record under it and auth_query sends
// it, so both follow this one value.
const char *const kSid = "Zq3xY7wK1pL9mN0";
// The address log_in records for the session; the user_ip cookie expected on pages and API replies
// echoes it.
const char *const kClient = "192.168.0.100";

// Derives the request token the handler accepts for a session: the sum of its characters taken as
// signed bytes, written in decimal. For "ab" that is 97 + 98 = 195, so the token is "195"; bytes
// above 127 would count as negative.
std::string token_for(const std::string &sid) {
    long sum = 0;
    for (char c : sid) sum += static_cast<signed char>(c);
    return std::to_string(sum);
}

// A device that knows the account root/pw and answers the given messages;
// more members may come in extra (a JSON object's members, without braces).
std::string device_json(const std::vector<std::pair<int, std::pair<int, const char *>>> &messages,
                        const std::string &extra = "") {
    // The extra members are parsed first, so a caller may already supply its own "messages"
    // object; the messages passed in are added to it, replacing any with the same number.
    json_holder dev(json_loads(("{" + extra + "}").c_str(), 0, nullptr));
    // Every device gets the single account root/pw, which the session record written by log_in
    // refers to.
    json_object_set_new(dev.get(), "accounts",
                        json_pack("[{ssss}]", "login", "root", "password", "pw"));
    json_t *m = json_object_get(dev.get(), "messages");
    if (!m) {
        m = json_object();
        json_object_set_new(dev.get(), "messages", m);
    }
    // Each message becomes a member named by its number that holds its status and its text; "s?"
    // in the pack format turns a null text into JSON null, which the tests use for a message that
    // answers without text. Example: {9, {20, "x"}} gives "9": {"status": 20, "data": "x"}.
    for (const auto &msg : messages)
        json_object_set_new(
            m, std::to_string(msg.first).c_str(),
            json_pack("{siss?}", "status", msg.second.first, "data", msg.second.second));
    // json_dumps returns a malloc'ed string, so it is copied into the std::string and freed.
    char *text = json_dumps(dev.get(), 0);
    std::string out = text;
    free(text);
    return out;
}

// A store in which kSid is a session of root/pw that was granted privilege 10.
void log_in(const test_device &dev) {
    // The store's creation time is the current system uptime in seconds, written into the store as
    // a JSON string.
    struct sysinfo si;
    sysinfo(&si);
    // The record holds the account's login and password, the client address and privilege 10,
    // which ProbeAndPrivilegeGate shows is what lets a session past the gate; the address also
    // gets an ip_session entry with no failures.
    dev.write_store(R"({"time_create_sec": ")" + std::to_string(si.uptime) +
                    R"(", "auth_session": {")" + kSid +
                    R"(": {"login": "root", "password": "pw", "ip_address": ")" + kClient +
                    R"(", "session_is_update": 0, "privilege": 10}}, "ip_session": {")" + kClient +
                    R"(": {"fails": 0}}})");
}

// The query of an authenticated request, the session number plus its derived token; it serves both
// as a GET query and as a POST body.
std::string auth_query() {
    return std::string("session_num=") + kSid + "&tokenget=" + token_for(kSid);
}

// Status API requests are POSTs that also carry X_CSRF_TOKEN; GuardsOfTheStatusApi shows that a
// missing value, or one with a trailing space, gets no reply at all.
cgi_env api_env(const std::string &body) {
    cgi_env env = post_env(body);
    env["X_CSRF_TOKEN"] = "qolvi";
    return env;
}

// The daemon calls of a request, as "op [args]".
std::vector<std::string> calls(const test_device &dev) {
    std::vector<std::string> out;
    // Each journal line is a JSON object with "op" and "args"; the args are dumped again
    // compactly, so a call reads like "CallRPC [19,null,0,0]".
    for (const std::string &line : dev.journal()) {
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        char *args = json_dumps(json_object_get(j.get(), "args"), JSON_COMPACT);
        out.push_back(std::string(json_string_value(json_object_get(j.get(), "op"))) + " " + args);
        free(args);
    }
    return out;
}

// The calls from the last one equal to first on.
std::vector<std::string> calls_from(const test_device &dev, const std::string &first) {
    std::vector<std::string> all = calls(dev);
    // Searches from the back so that the latest occurrence wins when one device served several
    // requests; returns an empty list when first never occurs, which callers check before
    // indexing.
    for (size_t i = all.size(); i-- > 0;)
        if (all[i] == first) return std::vector<std::string>(all.begin() + i, all.end());
    return {};
}

// The fixed lines that open every page and API reply, in order; expect_standard_head fills the
// null slot at index 1 with the content type.
const char *const kStandardHead[] = {
    "HTTP/1.1 200 OK",
    nullptr, // the content type
    "Expires: Tue, 02 Jan 2000 01:00:00 GMT",
    "Cache-Control: no-cache, must-revalidate",
    "Pragma: no-cache",
};

// Checks the head line by line: the five fixed lines, then Last-Modified as weekday, day, month,
// year, time and GMT, then the cookies in the given order. The ASSERT ends the check at a wrong
// count, so the indexing below stays within headers.
void expect_standard_head(const cgi_result &r, const char *type,
                          const std::vector<std::string> &cookies) {
    ASSERT_EQ(r.headers.size(), 6 + cookies.size()) << r.head;
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(r.headers[i],
                  kStandardHead[i] ? kStandardHead[i] : std::string("Content-type: ") + type);
    EXPECT_TRUE(std::regex_match(r.headers[5], std::regex("Last-Modified: [A-Z][a-z]{2}, [0-9]{2} "
                                                          "[A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT")))
        << r.headers[5];
    for (size_t i = 0; i < cookies.size(); i++) EXPECT_EQ(r.headers[6 + i], cookies[i]);
}

// A single poll exercising a numbered batch and the whole status block. Procedures 19, 37, 38, 41
// and 16 return the values that appear as getConfigStatus 1, needReset 0, passwStatus 1,
// defaultConf 0 and pinstatus 3.
TEST(Dispatch, TypicalPollOfTheStatusApi) {
    test_device dev(device_json(
        {{1, {20, R"({"iface_names": {"br0": {"mac": "00:11:22:33:44:55"}}, "load": "7%"})"}},
         {9, {20, R"({"load": "5%"})"}},
         {205, {20, nullptr}},
         {35, {20, R"({"CountryCode": "DE"})"}}},
        R"("procedures": {"19": 1, "37": 0, "38": 1, "41": 0, "16": 3},
           "objects": {"5": {"records": [["a", "b"], ["c", null]]}})"));
    log_in(dev);
    // Entry 0 asks for object 5 with action 1 and struct size 2, and its records come back with
    // each row turned into val0, val1 members; entry 1, with action 0, reads message 9 and reports
    // it as config_id 9 with its text under "resident".
    std::string body = auth_query() +
                       "&v2=y&rq=2"
                       "&res_config_id0=5&res_config_action0=1&res_struct_size0=2"
                       "&res_config_id1=9&res_config_action1=0&res_struct_size1=0&res_json1=";
    cgi_result r = dev.run(api_env(body), body);
    EXPECT_EQ(r.status, 0);
    expect_standard_head(r, "text/plain",
                         {"Set-Cookie: current_login=root; Path=/; SameSite=Lax",
                          "Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"});
    // The rq array holds one element per numbered request plus a closing null, here three. The "%"
    // in the texts of messages 1 and 9 comes out doubled, while message 35's text under rpcWiFi
    // keeps a single one (StatusBlockOptionalLines shows the same). The status of message 205
    // becomes lteStatus.
    EXPECT_EQ(r.body, "{\n"
                      "\"upload\": false,\n"
                      "\"rq\": [\n"
                      "{\n"
                      "\"status\":20,\n"
                      "\"records\": [\n"
                      "{val0:\"a\", val1:\"b\"},\n"
                      "{val0:\"c\", val1:null}]\n"
                      "},\n"
                      "{\n"
                      "\"status\":20,\n"
                      "\"config_id\": 9,\n"
                      "\"resident\": {\"load\": \"5%%\"}},\n"
                      "null\n"
                      "],\n"
                      "\"getConfigStatus\":1,\n"
                      "\"needReset\":0,\n"
                      "\"passwStatus\":1,\n"
                      "\"defaultConf\":0,\n"
                      "\"lteStatus\":20,\n"
                      "\"pinstatus\": 3,\n"
                      "\"rpcWAN\": {\"iface_names\": {\"br0\": {\"mac\": \"00:11:22:33:44:55\"}}, "
                      "\"load\": \"7%%\"},\n"
                      "\"rpcWiFi\": {\"CountryCode\": \"DE\"},\n"
                      "\"auth\": true,\n"
                      "\"deviceResponse\": true\n"
                      "}\n");
    // Only the calls from get_auth_state on are compared; they follow the order of the reply's
    // lines, with the batch first and then the status block's procedures and messages.
    EXPECT_EQ(calls_from(dev, "get_auth_state []"),
              (std::vector<std::string>{
                  "get_auth_state []", "ReadFromDaemonEx [5,8]", "ReadFromDaemon [9]",
                  "CallRPC [19,null,0,0]", "CallRPC [37,null,0,0]", "CallRPC [38,null,0,0]",
                  "CallRPC [41,null,0,0]", "ReadFromDaemon [205]", "ReadFromDaemon [178]",
                  "ReadFromDaemon [82]", "CallRPC [16,null,0,0]", "ReadFromDaemon [35]"}));
}

// Without rq there is no batch and no status block, only the upload flag and deviceResponse. A
// count of 0 or a negative count gives just the closing null. A non-numeric rq runs the unnumbered
// res_cmd (procedure 7 answers 33), ignores res_cmd0, and puts its single status in place of the
// array. With rq=2 the unnumbered res_cmd is not used: entry 0, which has no command, reports
// status 0 and entry 1 reports 33.
TEST(Dispatch, StatusApiBatchForms) {
    struct Case {
        const char *params;
        const char *batch; // the body between the upload flag and the status block
    };
    const Case cases[] = {
        {"&res_save=", nullptr},
        {"&rq=0&res_cmd0=7", "\"rq\": [\nnull\n]"},
        {"&rq=-2&res_cmd0=7", "\"rq\": [\nnull\n]"},
        {"&rq=y&res_cmd=7&res_cmd0=8", "\"status\":33"},
        {"&rq=2&res_cmd=7&res_cmd1=7&res_buf1=x%7Cy",
         "\"rq\": [\n{\n\"status\":0},\n{\n\"status\":33},\nnull\n]"},
    };
    // The status block of a device that answers none of procedures 19, 37, 38, 41 and 16 or
    // messages 205 and 35: every value is 0 and no optional line appears.
    const char *quiet_block = ",\n\"getConfigStatus\":0,\n\"needReset\":0,\n\"passwStatus\":0,\n"
                              "\"defaultConf\":0,\n\"lteStatus\":0,\n\"pinstatus\": 0,\n"
                              "\"auth\": true,\n\"deviceResponse\": true\n}\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        test_device dev(device_json({}, R"("procedures": {"7": 33})"));
        log_in(dev);
        std::string body = auth_query() + "&v2=" + c.params;
        cgi_result r = dev.run(api_env(body), body);
        std::string expected = "{\n\"upload\": false,\n";
        expected += c.batch ? std::string(c.batch) + quiet_block : "\"deviceResponse\": true\n}\n";
        EXPECT_EQ(r.body, expected);
        std::vector<std::string> after = calls_from(dev, "get_auth_state []");
        // Without a batch the handler makes no further daemon call, so the status block's reads
        // are skipped as well.
        if (!c.batch) {
            EXPECT_EQ(after, std::vector<std::string>{"get_auth_state []"});
        }
    }
    // The procedure of the numbered request got its own buf.
    test_device dev(device_json({}, R"("procedures": {"7": 33})"));
    log_in(dev);
    std::string body = auth_query() + "&v2=&rq=1&res_cmd0=7&res_buf0=x%7Cy&res_save=";
    dev.run(api_env(body), body);
    // The buffer reaches the call URL-decoded, so "x%7Cy" is looked for as "x|y".
    std::vector<std::string> after = calls_from(dev, "CallRPC [7,\"x|y\",0,0]");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "CallRPC [20,null,0,0]"); // res_save, after everything else
}

// Each optional line needs its message to succeed. lte_subnet needs message 205's text even at
// status 76, while lteStatus is printed without it. autoupdate needs message 178 to parse and
// reports need_update true as available 1. usb_volume needs message 82's text. rpcWAN and rpcWiFi
// are dropped at statuses 21 and 58.
TEST(Dispatch, StatusBlockOptionalLines) {
    const char *update =
        R"({"need_update": true, "version": "3.1", "enable": false, "server": "u"})";
    test_device full(device_json({{1, {20, "[\"50%\"]"}},
                                  {205, {76, "[\"10.1.0.0/16\"]"}},
                                  {178, {20, update}},
                                  {82, {20, "{\"usb\": 1}"}},
                                  {35, {20, "{\"w\": \"50%\"}"}}}));
    log_in(full);
    std::string body = auth_query() + "&v2=&rq=0";
    cgi_result r = full.run(api_env(body), body);
    EXPECT_EQ(r.body, "{\n\"upload\": false,\n\"rq\": [\nnull\n],\n"
                      "\"getConfigStatus\":0,\n\"needReset\":0,\n\"passwStatus\":0,\n"
                      "\"defaultConf\":0,\n\"lteStatus\":76,\n\"lte_subnet\": [\"10.1.0.0/16\"],\n"
                      "\"autoupdate\": {\n\"available\": 1,\n\"version\": \"3.1\",\n"
                      "\"enable\": false,\n\"server\": \"u\"\n},\n"
                      "\"usb_volume\": {\"usb\": 1},\n\"pinstatus\": 0,\n"
                      "\"rpcWAN\": [\"50%%\"],\n\"rpcWiFi\": {\"w\": \"50%\"},\n"
                      "\"auth\": true,\n\"deviceResponse\": true\n}\n");

    // The same messages failing or without text drop every optional line.
    test_device quiet(device_json({{1, {21, "[]"}},
                                   {205, {76, nullptr}},
                                   {178, {20, "{not json"}},
                                   {82, {20, nullptr}},
                                   {35, {58, "{}"}}}));
    log_in(quiet);
    r = quiet.run(api_env(body), body);
    EXPECT_EQ(r.body, "{\n\"upload\": false,\n\"rq\": [\nnull\n],\n"
                      "\"getConfigStatus\":0,\n\"needReset\":0,\n\"passwStatus\":0,\n"
                      "\"defaultConf\":0,\n\"lteStatus\":76,\n\"pinstatus\": 0,\n"
                      "\"auth\": true,\n\"deviceResponse\": true\n}\n");
}

// Both the derived token and the exact X_CSRF_TOKEN value are required. A request that lacks
// either, or sends a wrong token, still ends with status 0 but writes nothing, not even a head.
TEST(Dispatch, GuardsOfTheStatusApi) {
    struct Case {
        const char *token; // null: not sent
        const char *csrf;  // null: unset
        bool answered;
    };
    const std::string good = token_for(kSid);
    const Case cases[] = {
        {good.c_str(), "qolvi", true},  {nullptr, "qolvi", false},       {"1", "qolvi", false},
        {good.c_str(), nullptr, false}, {good.c_str(), "qolvi ", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.token ? c.token : "-") + " " + (c.csrf ? c.csrf : "-"));
        test_device dev(device_json({}));
        log_in(dev);
        // The body starts without tokenget so that each case can add its own token or leave it
        // out.
        std::string body = std::string("session_num=") + kSid + "&v2=&rq=0";
        if (c.token) body += std::string("&tokenget=") + c.token;
        cgi_env env = post_env(body);
        if (c.csrf) env["X_CSRF_TOKEN"] = c.csrf;
        cgi_result r = dev.run(env, body);
        EXPECT_EQ(r.status, 0);
        if (c.answered)
            EXPECT_NE(r.body.find("\"deviceResponse\": true"), std::string::npos);
        else
            EXPECT_EQ(r.raw, "");
    }
}

// Who gets past the gate: the probe answers anyone, the rest needs privilege 10.
TEST(Dispatch, ProbeAndPrivilegeGate) {
    test_device dev(device_json({}));
    // Distinct bodies for the login template and the start page let the two kinds of page view be
    // told apart.
    dev.write_web("templates/login_template_pc", "LOGIN PAGE\n");
    dev.write_web("index.html", "START PAGE\n");
    log_in(dev);
    const std::string stranger = "session_num=OtherSession123";

    // An unknown session's probe gets the same body that the logged-in session gets below.
    cgi_result r = dev.run(get_env(stranger + "&check_auth=y&v2="));
    EXPECT_EQ(r.body, "{\nis_ban: false,\nis_auth: true\n}\n");
    // An unknown session's page view gets the login template, and its API request gets a refusal
    // with unquoted keys.
    r = dev.run(get_env(stranger));
    EXPECT_EQ(r.body, "LOGIN PAGE\n");
    r = dev.run(get_env(stranger + "&v2="));
    EXPECT_EQ(r.body, "{\nauth: false,\ndeviceResponse: true,\ncheckLogin: false\n}\n");
    // The privileged session gets the start page even though the query carries no tokenget.
    r = dev.run(get_env(std::string("session_num=") + kSid));
    EXPECT_EQ(r.body, "START PAGE\n");
    r = dev.run(get_env(std::string("session_num=") + kSid + "&check_auth=y"));
    EXPECT_EQ(r.body, "{\nis_ban: false,\nis_auth: true\n}\n");
}

// The download check reads the leading number of tokenget: leading zeros and trailing letters
// pass, while a number one higher, text without digits and a missing token all fail. If the good
// token were 195, "000195" and "195abc" would be accepted and "196" would not. With the factory
// configuration the file is sent whatever the token.
TEST(Dispatch, RequestTokenOfDownloads) {
    struct Case {
        const char *token; // null: not sent
        bool factory;      // the device runs its factory configuration
        bool sent;
    };
    const std::string good = token_for(kSid);
    const std::string zeros = "000" + good;
    const std::string letters = good + "abc";
    const std::string above = std::to_string(std::stol(good) + 1);
    const Case cases[] = {
        {good.c_str(), false, true},   {zeros.c_str(), false, true}, {letters.c_str(), false, true},
        {above.c_str(), false, false}, {"abc", false, false},        {nullptr, false, false},
        {above.c_str(), true, true},   {nullptr, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.token ? c.token : "(none)") + (c.factory ? " factory" : ""));
        test_device dev(device_json({}, c.factory ? R"("procedures": {"41": 20})" : ""));
        log_in(dev);
        dev.write_tmp("config.xml", "<config/>");
        std::string query = std::string("session_num=") + kSid + "&v2_action=givemeconfig";
        if (c.token) query += std::string("&tokenget=") + c.token;
        cgi_result r = dev.run(get_env(query));
        EXPECT_EQ(r.body, c.sent ? "<config/>" : "");
        // A refused download writes nothing, not even a head.
        if (!c.sent) {
            EXPECT_EQ(r.raw, "");
        }
        // A sent file is removed from the tmp dir; a refused request leaves it in place.
        EXPECT_EQ(dev.tmp_exists("config.xml"), !c.sent);
    }
}

TEST(Dispatch, DownloadChoices) {
    struct Case {
        const char *what;
        const char *action;
        std::vector<const char *> files; // present in the tmp dir before
        const char *body;
        const char *filename_end; // of the attachment, or null: no download
        std::vector<const char *> remaining;
    };
    // config.xml wins over the archive when both exist, and the sent configuration is deleted. An
    // exported log is kept along with every other file. givemeconfig with nothing to send returns
    // an empty body, whereas exportlog without a log and an unknown action fall back to a page
    // view.
    const Case cases[] = {
        {"XML preferred, archive kept",
         "givemeconfig",
         {"config.xml", "config_backup.tar.gz"},
         "XML",
         "_config.xml\"",
         {"config_backup.tar.gz"}},
        {"archive alone",
         "givemeconfig",
         {"config_backup.tar.gz"},
         "TGZ",
         "_config_backup.tar.gz\"",
         {}},
        {"no configuration", "givemeconfig", {"syslog.txt"}, "", nullptr, {"syslog.txt"}},
        {"log export keeps the log",
         "exportlog",
         {"syslog.txt", "config.xml"},
         "LOG",
         "filename=\"syslog.txt\"",
         {"syslog.txt", "config.xml"}},
        {"log export without a log is a page view",
         "exportlog",
         {"config.xml"},
         "START\n",
         nullptr,
         {"config.xml"}},
        {"unknown action is a page view",
         "other",
         {"config.xml"},
         "START\n",
         nullptr,
         {"config.xml"}},
    };
    const std::map<std::string, std::string> content = {
        {"config.xml", "XML"}, {"config_backup.tar.gz", "TGZ"}, {"syslog.txt", "LOG"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Message 67 supplies fw_name and fw_version, from which the configuration's attachment
        // name is built.
        test_device dev(
            device_json({{67, {20, R"({"fw_name": "Home Box", "fw_version": "1.2 b"})"}}}));
        dev.write_web("index.html", "START\n");
        log_in(dev);
        for (const char *f : c.files) dev.write_tmp(f, content.at(f));
        cgi_result r = dev.run(get_env(auth_query() + "&v2_action=" + c.action));
        EXPECT_EQ(r.body, c.body);
        if (c.filename_end) {
            // A download head has exactly three lines: the octet-stream type, the disposition, and
            // the length of the file's content.
            ASSERT_EQ(r.headers.size(), 3u) << r.head;
            EXPECT_EQ(r.headers[0], "Content-Type: application/octet-stream;");
            const std::string &disposition = r.headers[1];
            EXPECT_EQ(disposition.substr(disposition.size() - strlen(c.filename_end)),
                      c.filename_end);
            // The configuration name joins fw_name and fw_version with spaces turned into
            // underscores, then a stamp of four digits and five two-digit groups separated by
            // dots: "Home Box" and "1.2 b" give "Home_Box_1.2_b_", followed by the stamp and
            // "_config.xml". An exported log keeps the plain name syslog.txt.
            if (std::string(c.action) == "givemeconfig") {
                EXPECT_TRUE(std::regex_match(
                    disposition,
                    std::regex("Content-disposition: attachment; filename=\"Home_Box_1\\.2_b_"
                               "[0-9]{4}(\\.[0-9]{2}){5}_config.*")))
                    << disposition;
            }
            EXPECT_EQ(r.headers[2], "Content-Length: " + std::to_string(strlen(c.body)));
        }
        // Each of the three known files must exist exactly when the case lists it as remaining, so
        // one deletion too many or too few fails.
        for (const auto &kv : content) {
            bool kept = false;
            for (const char *f : c.remaining) kept = kept || kv.first == f;
            EXPECT_EQ(dev.tmp_exists(kv.first), kept) << kv.first;
        }
    }
}

// The reply read from a pipe up to its announced length and no further, as
// a server that counts the length reads it. Empty when it has no length.
std::string read_to_length(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        // The head ends at the first blank line. Content-Length is searched for in the head
        // including its final CRLF, so the pattern, which needs CRLF on both sides, still matches
        // when it is the last header line.
        size_t end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::smatch m;
            static const std::regex length("\r\nContent-Length: ([0-9]+)\r\n");
            std::string head = got.substr(0, end + 2);
            if (!std::regex_search(head, m, length)) return "";
            // Example: with the blank line at index 40 and a length of 5, reading stops once 49
            // bytes are held and the body starts at index 44. Bytes already read beyond the length
            // stay in the result, so they would show up in the comparison.
            if (got.size() >= end + 4 + std::stoul(m[1].str())) return got.substr(end + 4);
        }
        ssize_t n = read(fd, buf, sizeof buf);
        // End of file or a read error before the full length yields an empty string, as does a
        // head without Content-Length.
        if (n <= 0) return "";
        got.append(buf, static_cast<size_t>(n));
    }
}

// Some servers (lighttpd) send SIGTERM and close the pipe the moment they hold
// the announced length, and log a handler that a signal ended. However soon
// that comes after the last byte, the handler ends with status 0, adds nothing
// to the reply (for a server that reads on) and the backup is gone. The moment
// is a race: many rounds make every step of the handler's way out meet it.
TEST(Dispatch, DownloadEndsNormallyWhenTheServerStopsAtItsLength) {
    struct Case {
        const char *name;
        size_t size; // one piece, several, and a last one that fills the output buffer
        bool reads_on;
    };
    const Case cases[] = {
        {"config.xml", 1500, false},
        {"config_backup.tar.gz", 100000, false},
        {"config_backup.tar.gz", 8192, false},
        {"config.xml", 1500, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.reads_on ? ", read on" : ", pipe closed"));
        test_device dev(device_json({}));
        log_in(dev);
        const std::string content = mp::pattern(c.size);
        // Thirty rounds per case, each with a fresh copy of the file, because a passing round ends
        // with the file removed.
        for (int round = 0; round < 30; round++) {
            SCOPED_TRACE(round);
            dev.write_tmp(c.name, content);
            int out[2];
            // Both ends close on exec, so the child keeps only the descriptors handed to it.
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
            pid_t pid =
                dev.start_with_stdin(get_env(auth_query() + "&v2_action=givemeconfig"), in, out[1]);
            // The parent drops its copies of stdin and of the write end, so the read end sees end
            // of file once the handler's side is closed.
            close(in);
            close(out[1]);
            std::string body = read_to_length(out[0]);
            // In the pipe-closed cases the read end is closed before the signal, so any later
            // write by the handler meets a pipe with no reader.
            if (!c.reads_on) close(out[0]);
            // The signal follows straight after the last announced byte, as soon as it can be
            // sent.
            kill(pid, SIGTERM);
            std::string beyond;
            char buf[256];
            // In the read-on cases everything the handler writes after the length, up to end of
            // file, is collected, and it must be empty.
            for (ssize_t n; c.reads_on && (n = read(out[0], buf, sizeof buf)) > 0;)
                beyond.append(buf, static_cast<size_t>(n));
            if (c.reads_on) close(out[0]);
            cgi_result r = dev.finish(pid);
            EXPECT_EQ(r.status, 0) << "128 + 13: the pipe, 128 + 15: the server's SIGTERM";
            // Compared with EXPECT_TRUE so that a mismatch prints only the size rather than up to
            // 100000 bytes.
            EXPECT_TRUE(body == content) << "body of " << body.size() << " bytes";
            EXPECT_EQ(beyond, "");
            EXPECT_FALSE(dev.tmp_exists(c.name));
            // Stopping at the first failing round keeps one race from repeating the same failure
            // up to 30 times.
            if (HasFailure()) break;
        }
    }
}

// v2_view names a page relative to the web directory. A name with a ".." component, including
// "sub/../other.html" and the escaped "..%2F" form, or an absolute path, gets the same refusal
// text, while "..x.html", which merely begins with two dots, is served. Without a snapshot the
// WANS and WEB_REVISION placeholders come out empty here. v2 with rs_type=html renders a page
// instead of the API reply.
TEST(Dispatch, PageViews) {
    struct Case {
        const char *query; // after the session and token
        const char *body;
    };
    const Case cases[] = {
        {"", "START WANS=[]\n"},
        {"&viewmode=mobile", "MOBILE\n"},
        {"&v2_view=other.html", "OTHER WANS=[] REV=[]\n"},
        {"&v2_view=sub/page.html", "SUB\n"},
        {"&v2_view=missing.html", "Can not read templates file!"},
        {"&v2_view=../secret.html", "Can not read templates file!"},
        {"&v2_view=sub/../other.html", "Can not read templates file!"},
        {"&v2_view=..", "Can not read templates file!"},
        {"&v2_view=/etc/hostname", "Can not read templates file!"},
        {"&v2_view=..%2Fsecret.html", "Can not read templates file!"},
        {"&v2_view=..x.html", "DOTS\n"},
        {"&v2=&rs_type=html&v2_view=other.html", "OTHER WANS=[] REV=[]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        test_device dev(device_json({}));
        dev.write_web("index.html", "START WANS=[@PARAMS:WANS@]\n");
        dev.write_web("mobile/index-mobile.html", "MOBILE\n");
        dev.write_web("other.html", "OTHER WANS=[@PARAMS:WANS@] REV=[@PARAMS:WEB_REVISION@]\n");
        dev.write_web("sub/page.html", "SUB\n");
        dev.write_web("..x.html", "DOTS\n");
        dev.write_tmp("secret.html", "SECRET\n");
        log_in(dev);
        cgi_result r = dev.run(get_env(auth_query() + c.query));
        // Page views carry the same head and cookies as API replies, with text/html as the type.
        expect_standard_head(r, "text/html",
                             {"Set-Cookie: current_login=root; Path=/; SameSite=Lax",
                              "Set-Cookie: user_ip=192.168.0.100; Path=/; SameSite=Lax"});
        EXPECT_EQ(r.body, c.body);
    }
    // Without the mobile page the start page stands in.
    test_device dev(device_json({}));
    dev.write_web("index.html", "START\n");
    log_in(dev);
    EXPECT_EQ(dev.run(get_env(auth_query() + "&viewmode=mobile")).body, "START\n");
}

// One placeholder per line so that each value can be checked by its name; info_page appends the
// revision line separately.
const char *const kInfoPage = "WANS=@PARAMS:WANS@\n"
                              "LAN_MAC=@PARAMS:LAN_MAC@\n"
                              "LAN_IP=@PARAMS:LAN_IP@\n"
                              "WAN_MAC=@PARAMS:WAN_MAC@\n"
                              "WLAN_MAC=@PARAMS:WLAN_MAC@\n"
                              "HW=@PARAMS:HW@\n"
                              "WPS_PIN=@PARAMS:WPS_PIN@\n"
                              "COUNTRY_CODE=@PARAMS:COUNTRY_CODE@\n";

// Writes the information page, logs in and fetches it with the token. The part from "REV=" on is
// split off, since the revision varies, and is stored in revision when asked for; a body without
// "REV=" is returned whole.
std::string info_page(const test_device &dev, std::string *revision = nullptr) {
    dev.write_web("info.html", std::string(kInfoPage) + "REV=@PARAMS:WEB_REVISION@\n");
    log_in(dev);
    std::string body = dev.run(get_env(auth_query() + "&v2_view=info.html")).body;
    size_t rev = body.find("REV=");
    if (revision && rev != std::string::npos) *revision = body.substr(rev + 4);
    return rev == std::string::npos ? body : body.substr(0, rev);
}

// WANS is "|" followed by one "vpi_vci/kind|" per service of each WAN ATM interface with
// pvc_settings. The link type renames the service type: EOA turns ip into ipoe and ppp into pppoe,
// IPOA turns ip into ipoa, and PPPOA turns ppp into pppoa. Other pairs and a missing link type
// keep the type, and a service without a type gives an empty kind, as in "1_32/". Non-WAN and
// non-ATM interfaces, and those without pvc_settings or services, add nothing. LAN_IP is br0's
// IPv4 address when no useipv6 member is present.
TEST(Dispatch, InformationPageFromAnAtmSnapshot) {
    // Every kind of the mapping table, lines that add nothing, and the bridge.
    const char *snapshot = R"({"iface_names": {
        "atm0": {"type": "atm", "is_wan": true, "link_type": "MDMVS_EOA",
                 "pvc_settings": {"vpi": 0, "vci": 35},
                 "services": {"a": {"type": "ip"}, "b": {"type": "ppp"}}},
        "atm1": {"type": "atm", "is_wan": true, "link_type": "MDMVS_IPOA",
                 "pvc_settings": {"vpi": 8, "vci": 35},
                 "services": {"a": {"type": "ip"}, "b": {"type": "ppp"}}},
        "atm2": {"type": "atm", "is_wan": true, "link_type": "MDMVS_PPPOA",
                 "pvc_settings": {"vpi": 1, "vci": 32},
                 "services": {"a": {"type": "ppp"}, "b": {"type": "ip"}, "c": {}}},
        "atm3": {"type": "atm", "is_wan": true, "pvc_settings": {"vpi": 2, "vci": 33},
                 "services": {"a": {"type": "ppp"}, "b": {"type": "ip"}}},
        "atm4": {"type": "atm", "is_wan": false, "pvc_settings": {"vpi": 3, "vci": 34},
                 "services": {"a": {"type": "ip"}}},
        "atm5": {"type": "atm", "is_wan": true, "services": {"a": {"type": "ip"}}},
        "atm6": {"type": "atm", "is_wan": true, "pvc_settings": {"vpi": 4, "vci": 36}},
        "eth0": {"type": "eth", "is_wan": true, "mac": "aa", "services": {"a": {"type": "ip"}}},
        "br0": {"mac": "00:11:22:33:44:55",
                "services": {"br0": {"ip": "192.168.0.1", "ipv6": "fd00::1/64"}}}}})";
    test_device dev(device_json({{1, {20, snapshot}}}));
    std::string revision;
    EXPECT_EQ(info_page(dev, &revision),
              "WANS=|0_35/ipoe|0_35/pppoe|8_35/ipoa|8_35/ppp|1_32/pppoa|1_32/ip|1_32/|"
              "2_33/ppp|2_33/ip|\n"
              "LAN_MAC=00:11:22:33:44:55\n"
              "LAN_IP=192.168.0.1\n"
              "WAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\nCOUNTRY_CODE=\n");
    // The revision is 40 lowercase hexadecimal characters followed by the line's newline.
    EXPECT_TRUE(std::regex_match(revision, std::regex("[0-9a-f]{40}\n"))) << revision;
}

// Once useipv6 is present, even as false or null, LAN_IP is the IPv6 address without its prefix
// length, which is empty for "/64". Message 171 at status 20 replaces the bridge's MAC and fills
// the other identifiers; if it parses but lacks lanmac, LAN_MAC is emptied, and if it does not
// parse, the bridge's value stays. At status 21 the message is ignored. COUNTRY_CODE comes from
// message 35's CountryCode and is left empty for unparsable text.
TEST(Dispatch, InformationPageBridgeAndMessages) {
    struct Case {
        const char *what;
        const char *bridge; // the interface br0
        int status171;
        const char *text171;
        const char *text35;
        const char *page;
    };
    const char *ids = R"({"lanmac": "02:00:00:00:00:01", "wanmac": "02:00:00:00:00:02",
                          "wlanmac": "02:00:00:00:00:03", "hwrev": "B1", "pin": "12345670"})";
    const Case cases[] = {
        {"IPv6 even when useipv6 is false",
         R"({"mac": "m", "services": {"br0": {"useipv6": false, "ip": "192.168.0.1", "ipv6": "fd00::1/64"}}})",
         21, nullptr, nullptr,
         "WANS=|\nLAN_MAC=m\nLAN_IP=fd00::1\nWAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\n"
         "COUNTRY_CODE=\n"},
        {"IPv6 without an address",
         R"({"mac": "m", "services": {"br0": {"useipv6": null, "ip": "192.168.0.1", "ipv6": "/64"}}})",
         21, nullptr, nullptr,
         "WANS=|\nLAN_MAC=m\nLAN_IP=\nWAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\n"
         "COUNTRY_CODE=\n"},
        {"bridge without services", R"({"mac": "m"})", 21, nullptr, nullptr,
         "WANS=|\nLAN_MAC=m\nLAN_IP=\nWAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\n"
         "COUNTRY_CODE=\n"},
        {"the daemon's identifiers override the bridge", R"({"mac": "m"})", 20, ids,
         R"({"CountryCode": "TR"})",
         "WANS=|\nLAN_MAC=02:00:00:00:00:01\nLAN_IP=\nWAN_MAC=02:00:00:00:00:02\n"
         "WLAN_MAC=02:00:00:00:00:03\nHW=B1\nWPS_PIN=12345670\nCOUNTRY_CODE=TR\n"},
        {"identifiers without lanmac remove it", R"({"mac": "m"})", 20, R"({"hwrev": "B1"})",
         "not json",
         "WANS=|\nLAN_MAC=\nLAN_IP=\nWAN_MAC=\nWLAN_MAC=\nHW=B1\nWPS_PIN=\n"
         "COUNTRY_CODE=\n"},
        {"identifiers that do not parse change nothing", R"({"mac": "m"})", 20, "{", nullptr,
         "WANS=|\nLAN_MAC=m\nLAN_IP=\nWAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\n"
         "COUNTRY_CODE=\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The bridge is the only interface in the list, so WANS is always just "|".
        std::string snapshot = std::string(R"({"iface_names": {"br0": )") + c.bridge + "}}";
        test_device dev(device_json(
            {{1, {20, snapshot.c_str()}}, {171, {c.status171, c.text171}}, {35, {20, c.text35}}}));
        EXPECT_EQ(info_page(dev), c.page);
    }
    // No snapshot at all: the page is still rendered.
    test_device dev(device_json({}));
    EXPECT_EQ(info_page(dev), "WANS=|\nLAN_MAC=\nLAN_IP=\nWAN_MAC=\nWLAN_MAC=\nHW=\nWPS_PIN=\n"
                              "COUNTRY_CODE=\n");
}

// The list is cut to whole entries below 4096 bytes. With the leading "|" and 13-byte entries it
// can reach 1 + 13 × 314 = 4083 bytes, since a 315th entry would make 4096, so the checks accept
// only a length of the form 1 + 13k up to 4095 that ends in a complete entry.
TEST(Dispatch, WansStaysInItsBuffer) {
    // 400 services of 12 characters each ("12345_678/ip|") need 5200 bytes.
    std::string services;
    // Distinct service names keep all 400 as separate members of the object.
    for (int i = 0; i < 400; i++)
        services +=
            (i ? "," : "") + std::string("\"s") + std::to_string(i) + R"(": {"type": "ip"})";
    std::string snapshot = R"({"iface_names": {"atm0": {"type": "atm", "is_wan": true,
        "pvc_settings": {"vpi": 12345, "vci": 678}, "services": {)" +
                           services + "}}}}";
    test_device dev(device_json({{1, {20, snapshot.c_str()}}}));
    // The page is only the placeholder, so the body is the WANS list itself.
    dev.write_web("info.html", "@PARAMS:WANS@");
    log_in(dev);
    std::string wans = dev.run(get_env(auth_query() + "&v2_view=info.html")).body;
    EXPECT_LE(wans.size(), 4095u);
    EXPECT_GT(wans.size(), 4095u - 13);
    EXPECT_EQ((wans.size() - 1) % 13, 0u) << "an entry was cut";
    EXPECT_EQ(wans.substr(wans.size() - 13), "12345_678/ip|");
}

} // namespace
