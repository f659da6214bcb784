// Request decoding through the built handler. The session number a request
// ends up with names its record in the store, which makes the precedence of
// query, body and cookies visible from outside.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <sys/sysinfo.h>
#include <vector>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

// Marks the cases whose session must be freshly issued; expect_session compares the case's text
// against it.
const char kNew[] = "(new)"; // a fresh 15-character session number

// A fresh number is 15 ASCII letters or digits, so a value joined with a space never passes.
bool is_new_session_number(const std::string &s) {
    if (s.size() != 15) return false;
    for (char c : s)
        if (!isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// One request together with the single session record it should end up writing.
struct request {
    const char *what;
    cgi_env env;
    std::string body;
    const char *session; // the one record the store should hold, or kNew
};

// A store that already holds every number the cases may end up with: only
// numbers the handler issued are ever taken.
void write_known_numbers(const test_device &dev) {
    // Each listed name becomes an empty record, including "aAb" and "fro", which only arise from
    // decoding and from cutting, so the expected number is found in the store rather than replaced
    // by a new one.
    struct sysinfo si;
    sysinfo(&si);
    std::string sessions;
    for (const char *n : {"fromquery", "aAb", "fromcookie", "frombody", "fro", "frompart", "mine"})
        sessions += std::string(sessions.empty() ? "" : ", ") + "\"" + n + "\": {}";
    dev.write_store(R"({"time_create_sec": ")" + std::to_string(si.uptime) +
                    R"(", "auth_session": {)" + sessions + R"(}, "ip_session": {}})");
}

// The numbers of the records a request wrote its address into.
std::vector<std::string> session_keys(const test_device &dev) {
    std::vector<std::string> keys;
    json_holder s = dev.store_json();
    const char *key;
    json_t *value;
    // Only records holding ip_address count: the pre-written ones are empty, so a record with an
    // address is one this request used.
    json_object_foreach(json_object_get(s.get(), "auth_session"), key, value) {
        if (json_object_get(value, "ip_address")) keys.push_back(key);
    }
    return keys;
}

void expect_session(const request &c) {
    SCOPED_TRACE(c.what);
    test_device dev;
    write_known_numbers(dev);
    cgi_result r = dev.run(c.env, c.body);
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> keys = session_keys(dev);
    // Exactly one record must have been written; in the kNew case it must be a fresh number and
    // not the service session.
    ASSERT_EQ(keys.size(), 1u);
    if (std::string(c.session) == kNew)
        EXPECT_TRUE(is_new_session_number(keys[0]) && keys[0] != "service_session") << keys[0];
    else
        EXPECT_EQ(keys[0], c.session);
}

// Takes env by value, so each case gets its own copy with one variable set or replaced.
cgi_env with(cgi_env env, const std::string &name, const std::string &value) {
    env[name] = value;
    return env;
}

cgi_env post(const std::string &body, const std::string &type) {
    return with(post_env(body), "CONTENT_TYPE", type);
}

// A cookie wins over both query and body, and a POST ignores its query string. CONTENT_LENGTH cuts
// the body: 15 bytes of "session_num=frombody" keep "session_num=fro", while a longer length uses
// the whole body. The form type may carry parameters but is compared case-sensitively, so
// "Application/..." yields no session number and a new one is issued.
TEST(Decoding, QueryBodyAndCookiePrecedence) {
    const std::string body = "session_num=frombody";
    const std::string multipart =
        mp::opening() + mp::field("session_num", "frompart") + "\r\n--XyZ--\r\n";
    const request cases[] = {
        {"query", get_env("session_num=fromquery"), "", "fromquery"},
        {"query, value decoded", get_env("session_num=a%41b"), "", "aAb"},
        // Joined with a space, which no session number may hold.
        {"repeated name joined", get_env("session_num=a&session_num=b"), "", kNew},
        {"cookie over query",
         with(get_env("session_num=fromquery"), "HTTP_COOKIE", "session_num=fromcookie"), "",
         "fromcookie"},
        {"body", post_env(body), body, "frombody"},
        {"body with a charset", post(body, "application/x-www-form-urlencoded; charset=UTF-8"),
         body, "frombody"},
        {"query of a POST ignored", with(post_env(body), "QUERY_STRING", "session_num=fromquery"),
         body, "frombody"},
        {"cookie over body", with(post_env(body), "HTTP_COOKIE", "session_num=fromcookie"), body,
         "fromcookie"},
        {"body cut at CONTENT_LENGTH", with(post_env(body), "CONTENT_LENGTH", "15"), body, "fro"},
        {"body shorter than CONTENT_LENGTH", with(post_env(body), "CONTENT_LENGTH", "400"), body,
         "frombody"},
        {"content type compared case-sensitively", post(body, "Application/x-www-form-urlencoded"),
         body, kNew},
        {"multipart field", post(multipart, mp::kType), multipart, "frompart"},
        {"cookie over multipart field",
         with(post(multipart, mp::kType), "HTTP_COOKIE", "session_num=fromcookie"), multipart,
         "fromcookie"},
    };
    for (const request &c : cases) expect_session(c);
}

// A GET without a Cookie header gets the service session when its query is empty or begins with &
// or =. A query beginning with a name, an empty Cookie header or a POST gets a new number, and so
// does a number the store does not hold, whatever its source.
TEST(Decoding, ServiceSessionForPlainCookielessGets) {
    const request cases[] = {
        {"no query", get_env(), "", "service_session"},
        {"query starting with &", get_env("&a=1"), "", "service_session"},
        {"query starting with =", get_env("=a&b=1"), "", "service_session"},
        {"query starting with a name", get_env("a=1"), "", kNew},
        {"query of a piece without =", get_env("a"), "", kNew},
        {"empty Cookie header", with(get_env(), "HTTP_COOKIE", ""), "", kNew},
        {"POST", post_env(""), "", kNew},
        {"session number in the query", get_env("session_num=mine"), "", "mine"},
        // One the handler never issued, from wherever it comes.
        {"unknown number in the query", get_env("session_num=planted"), "", kNew},
        {"unknown number in a cookie", with(get_env(), "HTTP_COOKIE", "session_num=planted"), "",
         kNew},
    };
    for (const request &c : cases) expect_session(c);
}

// The login and password are stored decoded: %20 becomes a space and + stays a plus, while %00
// ends the stored password at "p". Repeated names are joined with a space, giving "a b".
TEST(Decoding, ValuesReachTheSessionRecordDecoded) {
    test_device dev;
    write_known_numbers(dev);
    const std::string body = "session_num=fromquery&update_login=a%20b+c%zz&update_password=p%00q";
    dev.run(post_env(body), body);
    json_holder s = dev.store_json();
    json_t *record = json_object_get(json_object_get(s.get(), "auth_session"), "fromquery");
    EXPECT_STREQ(json_string_value(json_object_get(record, "login")), "a b+cS");
    EXPECT_STREQ(json_string_value(json_object_get(record, "password")), "p");

    const std::string joined_body =
        "session_num=mine&update_login=a&update_login=b&update_password=p";
    // The second request runs against the same device and store as the first.
    dev.run(post_env(joined_body), joined_body);
    json_holder joined = dev.store_json();
    record = json_object_get(json_object_get(joined.get(), "auth_session"), "mine");
    EXPECT_STREQ(json_string_value(json_object_get(record, "login")), "a b");
}

} // namespace
