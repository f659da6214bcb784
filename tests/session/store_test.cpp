// The store file: its skeleton, session records, loader rules, privacy and
// the atomic replacement that concurrent and interrupted writers rely on.
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/state.h"
#include "input/params.h"
#include "session/bans.h"
#include "session/housekeeping.h"
#include "session/store.h"
#include "session/store_cycle.h"
#include "tests/json_values.h"
#include "tests/session/store_fixture.h"

namespace {

using StoreTest = store_test;

// Two records under creation time "5": "full" with every field set, and "blank" with an empty
// login and no address or privilege.
const char kTwoSessions[] = R"({"time_create_sec": "5", "auth_session": {
    "full": {"login": "admin", "password": "pw", "ip_address": "10.0.0.2", "privilege": 10},
    "blank": {"login": "", "password": "pw"}},
  "ip_session": {}})";

// Without a file every reader reports -1 and creates nothing. init_auth_obj then makes the
// skeleton, after which the unknown session "x" reads as 0.
TEST_F(StoreTest, MissingFile) {
    set_param(params, "session_num", "x");
    EXPECT_EQ(is_auth_session(), -1);
    session_data out = {0, nullptr, nullptr, nullptr};
    EXPECT_EQ(get_session_date("x", &out), -1);
    EXPECT_EQ(get_privilege_session("x"), -1);
    EXPECT_EQ(peek_ban("10.0.0.2"), -1);
    EXPECT_NE(access(store_path().c_str(), F_OK), 0) << "readers create nothing";

    ASSERT_EQ(init_auth_obj(), 0);
    // Only the permission bits are compared.
    EXPECT_EQ(store_stat().st_mode & 0777, 0600u) << "the store holds passwords";
    EXPECT_EQ(member("auth_session"), "{}");
    EXPECT_EQ(member("ip_session"), "{}");
    EXPECT_EQ(is_auth_session(), 0);
}

// Worked: an empty file, "{}", text that is not JSON, an array and an object with trailing text
// all become a fresh three-member skeleton stamped between the uptimes read before and after. The
// two objects carrying creation time "7" keep it and every other member, unknown ones such as "x"
// included, and gain the missing table.
TEST_F(StoreTest, InitAuthObjWritesOrKeepsTheSkeleton) {
    struct Case {
        const char *content;
        bool fresh; // a new skeleton with the current uptime
    };
    const Case cases[] = {
        {"", true},
        {"{}", true},
        {"not json", true},
        {"[1, 2]", true},
        {R"({"time_create_sec": "7", "auth_session": {}} trailing)", true}, // strict loader
        {R"({"time_create_sec": "7", "auth_session": {"s": {"login": "a"}}})", false},
        {R"({"time_create_sec": "7", "ip_session": {"1.2.3.4": {"fails": 2}}, "x": 1})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content);
        write_store(c.content);
        long before = uptime();
        ASSERT_EQ(init_auth_obj(), 0);
        long after = uptime();
        json_holder root = store_json();
        ASSERT_TRUE(json_is_object(root.get()));
        EXPECT_TRUE(json_is_object(json_object_get(root.get(), "auth_session")));
        EXPECT_TRUE(json_is_object(json_object_get(root.get(), "ip_session")));
        const char *created = json_string_value(json_object_get(root.get(), "time_create_sec"));
        ASSERT_NE(created, nullptr);
        if (c.fresh) {
            EXPECT_GE(atol(created), before);
            EXPECT_LE(atol(created), after);
            EXPECT_EQ(json_object_size(root.get()), 3u);
        } else {
            EXPECT_STREQ(created, "7");
            // Each member of the planted object must come back equal.
            json_holder old(json_loads(c.content, 0, nullptr));
            const char *key;
            json_t *value;
            json_object_foreach(old.get(), key, value) {
                EXPECT_TRUE(json_equal(value, json_object_get(root.get(), key))) << key;
            }
        }
    }
}

// Worked: one space of indent per level, ": " between key and value, an empty object as "{}", and
// no newline after the last brace. The creation time is spliced in as member() prints it, quotes
// included.
TEST_F(StoreTest, WritesIndentedJsonWithoutTrailingNewline) {
    write_store("{}");
    ASSERT_EQ(init_auth_obj(), 0);
    ASSERT_EQ(create_auth_session("abc"), 0);
    std::string text = store();
    std::string created = member("time_create_sec");
    EXPECT_EQ(text, "{\n \"time_create_sec\": " + created +
                        ",\n \"auth_session\": {\n  \"abc\": {}\n },\n \"ip_session\": {}\n}");
}

TEST_F(StoreTest, SessionRecords) {
    write_store(kTwoSessions);
    // Without a session_num parameter, is_auth_session answers 0 even though records exist.
    EXPECT_EQ(is_auth_session(), 0) << "no session number";
    set_param(params, "session_num", "full");
    EXPECT_EQ(is_auth_session(), 1);
    set_param(params, "session_num", "other");
    EXPECT_EQ(is_auth_session(), 0);

    // get_session_date fills the struct with strings that the caller frees.
    session_data out = {0, nullptr, nullptr, nullptr};
    ASSERT_EQ(get_session_date("full", &out), 0);
    EXPECT_EQ(out.privilege, 10);
    EXPECT_STREQ(out.login, "admin");
    EXPECT_STREQ(out.password, "pw");
    EXPECT_STREQ(out.ip_address, "10.0.0.2");
    free(out.login);
    free(out.password);
    free(out.ip_address);

    // "blank" has no privilege member, read as 0, and no address, read as null.
    session_data blank = {0, nullptr, nullptr, nullptr};
    ASSERT_EQ(get_session_date("blank", &blank), 0);
    EXPECT_EQ(blank.privilege, 0);
    EXPECT_EQ(blank.login, nullptr) << "an empty login counts as none";
    EXPECT_STREQ(blank.password, "pw");
    EXPECT_EQ(blank.ip_address, nullptr);
    free(blank.password);

    // A session missing from the store still returns 0 and leaves the struct as it was, here
    // privilege 42.
    session_data untouched = {42, nullptr, nullptr, nullptr};
    EXPECT_EQ(get_session_date("nobody", &untouched), 0);
    EXPECT_EQ(untouched.privilege, 42);

    EXPECT_EQ(get_privilege_session("full"), 10);
    EXPECT_EQ(get_privilege_session("blank"), 0);
    // When the store loads, an unknown session gives privilege 0, not -1.
    EXPECT_EQ(get_privilege_session("nobody"), 0);

    ASSERT_EQ(create_auth_session("full"), 0);
    EXPECT_EQ(member("auth_session/full"), "{}") << "an existing record is emptied";
    EXPECT_EQ(member("auth_session/blank"), R"({"login":"","password":"pw"})");

    // acl_status 7 is stored as 0, and 1 as 1.
    ASSERT_EQ(set_acl_status("blank", 7), 0);
    EXPECT_EQ(member("auth_session/blank/acl_status"), "0");
    ASSERT_EQ(set_acl_status("blank", 1), 0);
    EXPECT_EQ(member("auth_session/blank/acl_status"), "1");
}

// Trailing text after the object: the writers that ignore it load the store,
// the strict readers find nothing, and nobody rewrites a store it cannot load.
TEST_F(StoreTest, LoaderFlags) {
    // Worked: the trailing " {}" makes the strict readers see no store, so "full" is unknown with
    // privilege 0. Yet create_auth_session loads the file, adds "new" and rewrites it without the
    // trailing text.
    const std::string trailing = std::string(kTwoSessions) + " {}";
    write_store(trailing);
    set_param(params, "session_num", "full");
    EXPECT_EQ(is_auth_session(), 0);
    EXPECT_EQ(get_privilege_session("full"), 0);
    EXPECT_EQ(store(), trailing);

    ASSERT_EQ(create_auth_session("new"), 0);
    EXPECT_EQ(is_auth_session(), 1) << "the rewrite dropped the trailing text";
    EXPECT_EQ(member("auth_session/new"), "{}");

    // On a file no loader accepts, every writer returns -1, clear_sessions and check_ban return 0,
    // and the bytes stay.
    write_store("garbage");
    EXPECT_EQ(create_auth_session("new"), -1);
    EXPECT_EQ(set_acl_status("new", 1), -1);
    EXPECT_EQ(update_auth_session("new", "1.1.1.1", "a", "b"), -1);
    EXPECT_EQ(update_auth_privilege("new", 10), -1);
    EXPECT_EQ(update_sessions_info(), -1);
    EXPECT_EQ(clear_sessions(), 0);
    EXPECT_EQ(check_ban("1.1.1.1"), 0);
    EXPECT_EQ(store(), "garbage");
}

// The key "bad\xff" is not UTF-8, so the record is refused with -1 before anything is written.
TEST_F(StoreTest, KeysThatAreNotUtf8AreRefused) {
    write_store(kTwoSessions);
    EXPECT_EQ(create_auth_session("bad\xff"), -1);
    EXPECT_EQ(store(), kTwoSessions);
    EXPECT_TRUE(store_json().get()) << "the store must stay loadable";
}

// With the store path a symbolic link, these calls return -1 and the link's target keeps its
// bytes.
TEST_F(StoreTest, SymlinkAtTheStorePathIsNotFollowed) {
    std::string sentinel = dir() + "sentinel";
    write_file(sentinel, "keep");
    ASSERT_EQ(symlink(sentinel.c_str(), store_path().c_str()), 0);
    EXPECT_EQ(init_auth_obj(), -1);
    EXPECT_EQ(clear_sessions(), -1);
    EXPECT_EQ(get_privilege_session("x"), -1);
    EXPECT_EQ(read_file(sentinel), "keep");
    unlink(sentinel.c_str());
}

// A writer replaces the store through the .tmp file beside it.
TEST_F(StoreTest, ReplacementFiles) {
    std::string next = store_path() + ".tmp";
    write_store(kTwoSessions);
    // Left by a writer killed half-way: never read, replaced by the next writer.
    write_file(next, "{\"half");
    // The stale half-written .tmp is overwritten and renamed away, and the new store has mode
    // 0600.
    ASSERT_EQ(create_auth_session("s"), 0);
    EXPECT_EQ(access(next.c_str(), F_OK), -1) << "no replacement file is left behind";
    EXPECT_EQ(store_stat().st_mode & 0777, 0600u);

    // A symlink planted at the replacement's name is not followed.
    std::string sentinel = dir() + "sentinel";
    write_file(sentinel, "keep");
    ASSERT_EQ(symlink(sentinel.c_str(), next.c_str()), 0);
    // The write succeeds, the link's target keeps "keep", and the store gets the record.
    ASSERT_EQ(create_auth_session("t"), 0);
    EXPECT_EQ(read_file(sentinel), "keep");
    EXPECT_EQ(member("auth_session/t"), "{}");
    unlink(sentinel.c_str());
}

// A writer whose result would be byte for byte the file leaves it alone.
TEST_F(StoreTest, UnchangedStoreIsNotRewritten) {
    // Worked: the second init_auth_obj and clear_sessions would produce the bytes the first
    // init_auth_obj wrote, so the inode stays. create_auth_session changes the bytes, and the
    // replacement brings a new inode.
    write_store("{}");
    ASSERT_EQ(init_auth_obj(), 0);
    struct stat before = store_stat();
    ASSERT_EQ(init_auth_obj(), 0);
    ASSERT_EQ(clear_sessions(), 0);
    struct stat after = store_stat();
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_EQ(create_auth_session("s"), 0);
    EXPECT_NE(store_stat().st_ino, after.st_ino);
}

// A process parses the store once while its bytes stay the same; whatever
// another process writes in between, even of the same length, is what the
// next operation sees, and a writer that changes nothing still puts a store
// written in another layout into the handler's own.
TEST_F(StoreTest, EveryOperationSeesTheFileAsItIsNow) {
    std::string text = kTwoSessions;
    write_store(text);
    EXPECT_EQ(get_privilege_session("full"), 10);
    // Turns privilege 10 of "full" into 20 with text of the same length, so only the content tells
    // the two files apart.
    text.replace(text.find("10}"), 2, "20");
    write_store(text);
    EXPECT_EQ(get_privilege_session("full"), 20);

    // init_auth_obj changes no value but rewrites the planted layout into the indented one.
    ASSERT_EQ(init_auth_obj(), 0);
    EXPECT_NE(store(), text) << "rewritten indented";
    EXPECT_EQ(member("auth_session/full/privilege"), "20");
    ASSERT_EQ(update_auth_privilege("full", 10), 0);
    EXPECT_EQ(get_privilege_session("full"), 10);
    // The old layout returns with privilege 20, and the reader sees 20, not the 10 written just
    // before.
    write_store(text);
    EXPECT_EQ(get_privilege_session("full"), 20);
    // With null login and password, update_auth_session leaves the privilege alone and sets
    // session_is_update to 0.
    ASSERT_EQ(update_auth_session("full", "10.0.0.2", nullptr, nullptr), 0);
    EXPECT_EQ(member("auth_session/full/privilege"), "20");
    EXPECT_EQ(member("auth_session/full/session_is_update"), "0");
}

// Whatever the layout of a store, a writer that changes nothing leaves the
// file as the JSON library would write the object it loads, and the readers
// see that object: the handler's own layout is read without the library, and
// nothing else may pass for it.
TEST_F(StoreTest, AnyLayoutReadsAsTheLibraryReadsIt) {
    // Each variant of the indented layout differs from the writer's own by an escape, a number
    // form, a duplicate key, a value type, white space or a trailing newline; the last case is
    // compact.
    const char *const head = "{\n \"time_create_sec\": \"5\",\n \"auth_session\": {\n  \"s\": {\n";
    const char *const tail = "\n  }\n },\n \"ip_session\": {}\n}";
    const std::string cases[] = {
        std::string(head) + "   \"login\": \"admin\",\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"ad\\u006din\",\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"\xc3\xa9t\xc3\xa9\",\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"a/b\",\n   \"privilege\": -0" + tail,
        std::string(head) + "   \"login\": \"x\",\n   \"privilege\": 1e1" + tail,
        std::string(head) + "   \"login\": \"x\",\n   \"privilege\": 10.0" + tail,
        std::string(head) + "   \"login\": \"x\",\n   \"login\": \"y\",\n   \"privilege\": 10" +
            tail,
        std::string(head) + "   \"login\": [\"x\"],\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": null,\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"x\",\n   \"privilege\": 10" + tail + "\n",
        std::string(head) + "   \"login\": \"x\",\n   \"privilege\":10" + tail,
        std::string(head) + "\t\"login\": \"x\",\n   \"privilege\": 10" + tail,
        std::string(head) + "    \"login\": \"x\",\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"x\" ,\n   \"privilege\": 10" + tail,
        std::string(head) + "   \"login\": \"x\",\n   \"privilege\": 999999999999999999" + tail,
        R"({"time_create_sec": "5", "auth_session": {"s": {"login": "x", "privilege": 10}}, "ip_session": {}})",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        write_store(text);
        json_holder expected(json_loads(text.c_str(), 0, nullptr));
        int privilege = static_cast<int>(json_integer_value(json_object_get(
            json_object_get(json_object_get(expected.get(), "auth_session"), "s"), "privilege")));
        // When the library refuses a text, the reader must give 0 (written -1 + 1) and
        // init_auth_obj -1. Otherwise the reader must give the privilege the library loads, cast
        // to int.
        EXPECT_EQ(get_privilege_session("s"), expected.get() ? privilege : -1 + 1);
        ASSERT_EQ(init_auth_obj(), expected.get() ? 0 : -1);
        if (!expected.get()) continue;
        // After a writer that changes nothing, the file must equal the library's JSON_INDENT(1)
        // dump of the loaded object, and a new read gives the same privilege.
        char *dumped = json_dumps(expected.get(), JSON_INDENT(1));
        EXPECT_EQ(store(), dumped);
        free(dumped);
        EXPECT_EQ(get_privilege_session("s"), privilege);
    }
}

// The store's own writer against the library's JSON_INDENT(1): the same
// bytes for every value, or null from both.
void expect_library_bytes(json_t *root) {
    size_t length = 0;
    char *ours = store_dumps(root, &length);
    char *theirs = json_dumps(root, JSON_INDENT(1));
    ASSERT_EQ(ours == nullptr, theirs == nullptr) << (theirs ? theirs : ours);
    if (ours) {
        EXPECT_EQ(std::string(ours, length), theirs);
        EXPECT_EQ(length, strlen(ours));
    }
    free(ours);
    free(theirs);
}

// The texts cover escapes of control characters, surrogate pairs, empty keys and containers, the
// 64-bit integer limits, negative zero, reals, and a NUL inside a string, which JSON_ALLOW_NUL
// lets the loader keep.
TEST(StoreWriter, GivesTheLibrarysBytes) {
    const char *const texts[] = {
        "{}",
        R"({"time_create_sec": "5", "auth_session": {"s": {"login": "admin", "privilege": 10,
            "session_is_update": 0}}, "ip_session": {"10.0.0.2": {"fails": -1}},
            "all_auth_session_ins": 1})",
        R"({"e": "\" \\ \/ \b \f \n \r \t \u0001 \u001f \u007f \u00e9 \u20ac \ud83d\ude00"})",
        R"({"": {"": {}}, "a": [], "b": [[], {}, [1, [2]]], "c": [true, false, null]})",
        R"({"big": 9223372036854775807, "small": -9223372036854775808, "z": -0})",
        R"({"r": 1.5, "e": 1e300, "n": -0.0, "i": 10.0})",
        R"({"k\u00e9y\n": "v", "v": "nul \u0000 in a text"})",
    };
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        json_holder root(json_loads(text, JSON_ALLOW_NUL, nullptr));
        ASSERT_TRUE(root.get());
        expect_library_bytes(root.get());
    }

    // What no loader gives but a setter without checks can hold.
    const char *const raw[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "ok \xe2\x82\xac"};
    for (const char *bytes : raw) {
        SCOPED_TRACE(bytes);
        json_holder as_text(json_object());
        json_object_set_new(as_text.get(), "t", json_string_nocheck(bytes));
        expect_library_bytes(as_text.get());
        json_holder as_key(json_object());
        json_object_set_new_nocheck(as_key.get(), bytes, json_integer(1));
        json_object_set_new(as_key.get(), "after", json_integer(2));
        expect_library_bytes(as_key.get());
    }

    // An array root and an object that holds itself go through the same comparison.
    json_holder array(json_array());
    expect_library_bytes(array.get()); // not a store: refused by both
    json_holder cycle(json_object());
    json_object_set(cycle.get(), "self", cycle.get());
    expect_library_bytes(cycle.get());
    // Clearing drops the self reference, so the holder can free the object.
    json_object_clear(cycle.get());

    // A fixed seed makes the 3000 random objects the same on every run.
    std::mt19937 random(19);
    auto next = [&random] { return static_cast<uint8_t>(random()); };
    json_values<decltype(next)> values(next);
    for (int i = 0; i < 3000; i++) {
        json_holder root(values.object());
        SCOPED_TRACE(i);
        expect_library_bytes(root.get());
    }
}

// A writer queued on the lock of a file that was then replaced must work on
// the replacement, not on the unlinked file it first opened.
TEST_F(StoreTest, WaiterFollowsAReplacedStore) {
    write_store(R"({"auth_session": {"old": {}}})");
    int fd = open(store_path().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &lock), 0);

    pid_t child = fork();
    if (child == 0) _exit(create_auth_session("waiter") == 0 ? 0 : 1);
    // The replacement happens only once the child is blocked on the lock.
    ASSERT_TRUE(wait_until_lock_waiting(child));
    std::string next = dir() + "replacement";
    write_file(next, R"({"auth_session": {"old": {}, "replaced": {}}})");
    ASSERT_EQ(rename(next.c_str(), store_path().c_str()), 0);
    close(fd);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(member("auth_session/replaced"), "{}") << "the waiter wrote back stale content";
    EXPECT_EQ(member("auth_session/waiter"), "{}");
}

// The store operations of one request in the handler's order, in two
// batches as the handler runs them or one by one; their results in order.
std::string run_request(bool batched, const char *sid, const char *address, const char *login,
                        const char *password, int privilege) {
    // Each return code is appended with a trailing space, and the login read back is written as
    // "-" when null. front stops after a non-zero ban check and creates a session only when
    // is_auth_session found none.
    std::string results;
    auto note = [&results](int rc) { results += std::to_string(rc) + " "; };
    auto front = [&] {
        note(clear_sessions());
        note(init_auth_obj());
        set_param(params, "session_num", sid);
        int known = is_auth_session();
        note(known);
        int ban = check_ban(address);
        note(ban);
        if (ban != 0) return;
        if (known == 0) note(create_auth_session(sid));
        note(update_auth_session(sid, address, login, password));
        session_data s = {0, nullptr, nullptr, nullptr};
        note(get_session_date(sid, &s));
        results += std::string(s.login ? s.login : "-") + " ";
        free(s.login);
        free(s.password);
        free(s.ip_address);
    };
    auto back = [&] {
        note(update_auth_privilege(sid, privilege));
        note(update_sessions_info());
    };
    // A batched run calls end() once per batch, adding two "0 " to the results.
    if (batched) {
        {
            store_batch batch;
            front();
            note(batch.end());
        }
        store_batch batch;
        back();
        note(batch.end());
    } else {
        front();
        back();
    }
    return results;
}

// The texts of the clocks, which move between two runs.
std::string without_times(std::string text) {
    // Worked: "\"ban_time\": 1" becomes "\"ban_time\": T". Each run of digits after either key
    // turns into T, since the two runs read the clocks at different moments.
    for (const char *key : {"\"time_create_sec\": \"", "\"ban_time\": "}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
            size_t digits = at + strlen(key);
            size_t end = text.find_first_not_of("0123456789", digits);
            text.replace(digits, end - digits, "T");
        }
    }
    return text;
}

// A batch ends as the same operations one by one would: the same results and
// the same bytes, on every kind of store a request meets.
TEST_F(StoreTest, BatchesEndAsOperationsOneByOne) {
    // reset has the session counter at 14. banned holds a ban stamped at uptime 1, long over.
    // counting has an address with four failures.
    const char *const reset = R"({"time_create_sec": "1", "auth_session": {},
        "ip_session": {"10.0.0.2": {"fails": 3}}, "all_auth_session_ins": 14})";
    const char *const banned = R"({"time_create_sec": "1", "auth_session": {"s": {"login": "a",
        "password": "p", "ip_address": "10.0.0.2", "privilege": 255}},
        "ip_session": {"10.0.0.2": {"fails": 5, "is_ban": 1, "ban_time": 1}}})";
    const char *const counting = R"({"time_create_sec": "1", "auth_session": {"s": {}},
        "ip_session": {"10.0.0.2": {"fails": 4}}})";
    struct Case {
        std::string content;
        const char *sid, *login, *password;
        int privilege;
    };
    // The empty store and the unknown "new" take the creation path. The other cases cover a login,
    // a refusal, trailing text, a reset, a lifted ban and a fifth failure.
    const Case cases[] = {
        {"", "new", nullptr, nullptr, PRIV_NONE},
        {kTwoSessions, "new", nullptr, nullptr, PRIV_NONE},
        {kTwoSessions, "full", "admin", "pw", PRIV_ADMIN},
        {kTwoSessions, "blank", "admin", "wrong", PRIV_BAD_AUTH},
        {std::string(kTwoSessions) + " trailing", "full", nullptr, nullptr, PRIV_ADMIN},
        {reset, "s", "admin", "x", PRIV_BAD_AUTH},
        {banned, "s", "admin", "y", PRIV_BAD_AUTH},   // the ban is over: lifted
        {counting, "s", "admin", "z", PRIV_BAD_AUTH}, // the fifth failure bans
        {counting, "s", "admin", "z", PRIV_ADMIN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.content + " / " + c.sid);
        write_store(c.content);
        // The one-by-one run fixes the expected results and bytes; the store is planted again
        // before the batched run.
        std::string one_by_one =
            run_request(false, c.sid, "10.0.0.2", c.login, c.password, c.privilege);
        std::string expected = without_times(store());
        write_store(c.content);
        EXPECT_EQ(run_request(true, c.sid, "10.0.0.2", c.login, c.password, c.privilege),
                  one_by_one + "0 0 ");
        EXPECT_EQ(without_times(store()), expected);
    }
}

// Inside a batch the file and its inode stay as planted until end(), while each operation already
// sees the ones before it.
TEST_F(StoreTest, BatchWritesOnceAtItsEnd) {
    write_store(kTwoSessions);
    ino_t before = store_stat().st_ino;
    {
        store_batch batch;
        ASSERT_EQ(create_auth_session("new"), 0);
        ASSERT_EQ(update_auth_session("new", "10.0.0.9", "admin", "pw"), 0);
        EXPECT_EQ(get_privilege_session("full"), 10);
        session_data s = {0, nullptr, nullptr, nullptr};
        ASSERT_EQ(get_session_date("new", &s), 0);
        EXPECT_STREQ(s.ip_address, "10.0.0.9") << "each operation sees the ones before";
        free(s.login);
        free(s.password);
        free(s.ip_address);
        EXPECT_EQ(store(), kTwoSessions);
        EXPECT_EQ(store_stat().st_ino, before) << "written before the end";
        ASSERT_EQ(batch.end(), 0);
        EXPECT_EQ(batch.end(), 0) << "a second end does nothing";
    }
    EXPECT_EQ(member("auth_session/new/ip_address"), "\"10.0.0.9\"");
    EXPECT_EQ(member("auth_session/full/login"), "\"admin\"");

    // A batch that changes nothing writes nothing.
    std::string text = store();
    ino_t written = store_stat().st_ino;
    {
        // These three calls change nothing on this store, so end() leaves the file and its inode.
        store_batch batch;
        ASSERT_EQ(init_auth_obj(), 0);
        ASSERT_EQ(set_acl_status("nobody", 1), 0);
        ASSERT_EQ(check_ban("10.0.0.9"), 0);
        ASSERT_EQ(batch.end(), 0);
    }
    EXPECT_EQ(store(), text);
    EXPECT_EQ(store_stat().st_ino, written);

    // One inside another adds nothing: the outer one writes at its end.
    {
        // The outer batch gets no end() call: leaving the scope writes "inner".
        store_batch batch;
        ASSERT_EQ(create_auth_session("inner"), 0);
        store_batch inner;
        EXPECT_EQ(inner.end(), 0);
        EXPECT_EQ(store(), text);
    }
    EXPECT_EQ(member("auth_session/inner"), "{}");
}

// Another process waits for the whole batch and finds all of it.
TEST_F(StoreTest, BatchIsOneStepForOtherRequests) {
    // Worked: the child waits for a byte on the pipe, then asks for "new". The parent sends that
    // byte right after creating "new" inside the batch. The child must then block on the lock
    // until end() and find address 10.0.0.9. Exit codes 2 and 3 mark a failed pipe read or lookup.
    write_store(kTwoSessions);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) _exit(2);
        session_data s = {0, nullptr, nullptr, nullptr};
        if (get_session_date("new", &s) != 0) _exit(3);
        _exit(s.ip_address && strcmp(s.ip_address, "10.0.0.9") == 0 ? 0 : 1);
    }
    close(go[0]);
    store_batch batch;
    ASSERT_EQ(create_auth_session("new"), 0);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    EXPECT_TRUE(wait_until_lock_waiting(child)) << "another request got in between";
    ASSERT_EQ(update_auth_session("new", "10.0.0.9", nullptr, nullptr), 0);
    ASSERT_EQ(batch.end(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "another request saw the batch half done: " << status;
}

// An operation that fails half-way leaves changes in the batch's object that
// cannot be told from the others': nothing of the batch is written.
TEST_F(StoreTest, BatchWithAnOperationFailedHalfWayWritesNothing) {
    // With four failures counted, the wrong password leads update_auth_privilege to fail between
    // the count and the ban. end() then returns -1, and the planted store stays.
    const char *const counting = R"({"time_create_sec": "1", "auth_session": {"s": {}},
        "ip_session": {"10.0.0.2": {"fails": 4}}})";
    write_store(counting);
    store_batch batch;
    ASSERT_EQ(update_auth_session("s", "10.0.0.2", "admin", "wrong"), 0);
    clock_fails = true; // after the count, before the ban
    EXPECT_EQ(update_auth_privilege("s", PRIV_BAD_AUTH), -1);
    clock_fails = false;
    EXPECT_EQ(batch.end(), -1);
    EXPECT_EQ(store(), counting);
}

// Eight children with forty writes each plant and mark 320 records.
constexpr int kWriters = 8, kWritesEach = 40;

// Each child marks its own records, one writing cycle each, and reads every
// mark back at once.
int mark_sessions(int index) {
    for (int i = 0; i < kWritesEach; i++) {
        char id[32];
        snprintf(id, sizeof id, "p%d-%d", index, i);
        if (set_acl_status(id, 1) != 0) return 1;
        session_data s = {0, nullptr, nullptr, nullptr};
        if (get_privilege_session(id) != 7 || get_session_date(id, &s) != 0) return 1;
    }
    return 0;
}

// Each record starts with privilege 7 and no acl_status. None may be lost, and each must end with
// acl_status 1.
TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
    std::string sessions;
    for (int w = 0; w < kWriters; w++)
        for (int i = 0; i < kWritesEach; i++)
            sessions += (sessions.empty() ? "\"p" : ", \"p") + std::to_string(w) + "-" +
                        std::to_string(i) + R"(": {"privilege": 7})";
    write_store(R"({"time_create_sec": "1", "auth_session": {)" + sessions + "}}");
    ASSERT_TRUE(run_in_children(kWriters, mark_sessions));
    json_holder root = store_json();
    json_t *records = json_object_get(root.get(), "auth_session");
    EXPECT_EQ(json_object_size(records), static_cast<size_t>(kWriters * kWritesEach));
    const char *key;
    json_t *record;
    json_object_foreach(records, key, record) {
        EXPECT_EQ(json_integer_value(json_object_get(record, "acl_status")), 1) << key;
    }
}

// Sessions are made only up to the count that resets the store, so that
// requests that pass the reset at once cannot grow it past that.
TEST_F(StoreTest, CreateAuthSessionStopsAtTheResetCount) {
    // Worked: fourteen sessions, the count at which housekeeping resets, are made. A fifteenth is
    // refused with -1, and the file stays byte for byte.
    ASSERT_EQ(init_auth_obj(), 0);
    for (int i = 0; i < 14; i++) ASSERT_EQ(create_auth_session(std::to_string(i).c_str()), 0);
    std::string full = store();
    EXPECT_EQ(create_auth_session("one-more"), -1);
    EXPECT_EQ(store(), full);
}

} // namespace
