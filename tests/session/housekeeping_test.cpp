// The recount at the end of a request and the reset or pruning at the start
// of the next: each rule at and below its threshold, their order, the walk.
#include <string>

#include "core/state.h"
#include "session/housekeeping.h"
#include "tests/session/store_fixture.h"

namespace {

using HousekeepingTest = store_test;

// One session of each class: administrator, not logged in, refused, not yet
// checked.
const char kSessions[] = R"({"a": {"privilege": 10}, "u": {"privilege": 0},
    "n": {"privilege": 255}, "x": {"login": "l"}})";
// One address with two failures and no ban. Every reset and pruning case expects it carried over.
// kAddressesCompact is the same object as member() prints it, with no spaces.
const char kAddresses[] = R"({"10.0.0.1": {"fails": 2}})";
const char kAddressesCompact[] = R"({"10.0.0.1":{"fails":2}})";

// Plants a store with the classes of kSessions and the four counters as integers. Its creation
// time is the uptime minus age, written as a decimal string. A negative age such as -500 puts the
// creation 500 seconds after now.
std::string store_with(long long age, int all, int not_auth, int user, int ips) {
    // The fixture shifts every uptime up by 1000000 seconds, so uptime minus 21601 stays positive
    // even on a machine that has just booted.
    long created = store_test::uptime() - age;
    return "{\"time_create_sec\": \"" + std::to_string(created) +
           "\", \"auth_session\": " + kSessions + ", \"ip_session\": " + kAddresses +
           ", \"all_auth_session_ins\": " + std::to_string(all) +
           ", \"privelege_not_auth_ins\": " + std::to_string(not_auth) +
           ", \"privelege_user_ins\": " + std::to_string(user) +
           ", \"ip_session_ins\": " + std::to_string(ips) + "}";
}

// Each counter is tried one below and at its threshold. An age of 21600 keeps and 21601 resets.
// all_auth_session_ins 13 keeps and 14 resets. privelege_not_auth_ins 6 keeps and 7 drops refused
// records. privelege_user_ins 4 keeps and 5 drops the not logged in ones. ip_session_ins 9 keeps
// and 10 resets. Cases with two counters over fix the order: age before pruning, refused before
// not logged in, and either pruning before the address count.
TEST_F(HousekeepingTest, ClearSessionsRules) {
    // A reset by a count keeps the administrator; one by age keeps nobody.
    enum outcome { KEEP, RESET, RESET_BUT_ADMIN, DROP_REFUSED, DROP_NOT_LOGGED_IN };
    struct Case {
        const char *name;
        long long age;
        int all, not_auth, user, ips;
        outcome expected;
    };
    // "all below" holds every counter one under its threshold and the age at exactly six hours.
    const Case cases[] = {
        {"all below", 21600, 13, 6, 4, 9, KEEP},
        {"age over six hours", 21601, 0, 0, 0, 0, RESET},
        {"created in the future", -500, 0, 0, 0, 0, KEEP},
        {"14 sessions", 0, 14, 0, 0, 0, RESET_BUT_ADMIN},
        {"7 refused", 0, 13, 7, 9, 0, DROP_REFUSED},
        {"5 not logged in", 0, 13, 6, 5, 0, DROP_NOT_LOGGED_IN},
        {"10 addresses", 0, 13, 6, 4, 10, RESET_BUT_ADMIN},
        {"age wins over pruning", 21601, 0, 7, 5, 0, RESET},
        {"pruning wins over addresses", 0, 0, 7, 0, 10, DROP_REFUSED},
        {"not logged in wins over addresses", 0, 0, 0, 5, 10, DROP_NOT_LOGGED_IN},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The uptime may tick between planting and reading; try again then.
        for (int attempt = 0; attempt < 3; attempt++) {
            // A reset writes the uptime it reads as the new creation time. Reading it before, and
            // rejecting a run in which it changed, lets the RESET branch compare against an exact
            // number.
            long before = uptime();
            std::string planted = store_with(c.age, c.all, c.not_auth, c.user, c.ips);
            write_store(planted);
            // clear_sessions reports 0 whether or not a rule fired.
            ASSERT_EQ(clear_sessions(), 0);
            if (uptime() != before) continue;
            json_holder root = store_json();
            ASSERT_TRUE(root.get());
            json_t *sessions = json_object_get(root.get(), "auth_session");
            std::string kept;
            const char *key;
            json_t *value;
            // Concatenates the kept keys in store order: "a" has privilege 10, "u" privilege 0,
            // "n" privilege 255, and "x" has no privilege member.
            json_object_foreach(sessions, key, value) kept += key;
            switch (c.expected) {
            case KEEP:
                // KEEP compares raw bytes, because any rewrite would turn the planted one-line
                // text into the writer's indented layout.
                EXPECT_EQ(store(), planted) << "nothing fired: the file is not rewritten";
                break;
            case RESET:
            case RESET_BUT_ADMIN:
                // RESET leaves no session. RESET_BUT_ADMIN leaves only "a", so "x" goes as well.
                EXPECT_EQ(kept, c.expected == RESET ? "" : "a");
                EXPECT_EQ(member("time_create_sec"), "\"" + std::to_string(before) + "\"");
                EXPECT_EQ(member("ip_session"), kAddressesCompact) << "a counting address survives";
                // The counters are removed on a reset; member() returns "" for a missing member.
                EXPECT_EQ(member("all_auth_session_ins"), "");
                break;
            case DROP_REFUSED:
            case DROP_NOT_LOGGED_IN:
                // Exactly the records of the pruned class went.
                EXPECT_EQ(kept, c.expected == DROP_REFUSED ? "aux" : "anx");
                // Checks, through class_of_session, that no remaining record belongs to the pruned
                // class.
                json_object_foreach(sessions, key, value) {
                    EXPECT_NE(class_of_session(value),
                              c.expected == DROP_REFUSED ? SESSION_REFUSED : SESSION_NOT_LOGGED_IN);
                }
                break;
            }
            // Pruning touches only auth_session: the addresses and all_auth_session_ins stay as
            // planted.
            if (c.expected == DROP_REFUSED || c.expected == DROP_NOT_LOGGED_IN) {
                EXPECT_EQ(member("ip_session"), kAddressesCompact);
                EXPECT_EQ(member("all_auth_session_ins"), std::to_string(c.all));
            }
            // A run whose uptime did not move is final; the retry loop goes on only when it did.
            break;
        }
    }
}

// With privelege_not_auth_ins at 7, records with privileges 255, 1 and -1 are all pruned. Two of
// them sit in a row and others follow kept records, so the walk must not skip the entry after a
// removal. The creation time far ahead of the shifted uptime keeps the age rule from firing.
TEST_F(HousekeepingTest, RemovalWalkVisitsEveryRecord) {
    write_store(R"({"time_create_sec": "99999999", "privelege_not_auth_ins": 7, "auth_session": {
        "r1": {"privilege": 255}, "r2": {"privilege": 255}, "a": {"privilege": 10},
        "r3": {"privilege": 1}, "r4": {"privilege": 255}, "r5": {"privilege": -1}, "u": {"privilege": 0}}})");
    ASSERT_EQ(clear_sessions(), 0);
    EXPECT_EQ(member("auth_session"), R"({"a":{"privilege":10},"u":{"privilege":0}})");
}

// An empty file, an object without a creation time, a truncated object and an array each give 0
// and keep their bytes.
TEST_F(HousekeepingTest, ClearSessionsLeavesAnEmptyOrBrokenStoreAlone) {
    for (const char *content : {"", "{}", "{\"time_create_sec\": ", "[]"}) {
        SCOPED_TRACE(content);
        write_store(content);
        EXPECT_EQ(clear_sessions(), 0);
        EXPECT_EQ(store(), content);
    }
}

// A reset keeps the banned addresses (the latest bans first), then the
// highest counts, nine records at the most, so that flooding the store with
// new sessions lifts no ban and clears no count.
TEST_F(HousekeepingTest, ResetKeepsBansAndCounts) {
    // Worked: creation time "0" is more than six hours before the shifted uptime, so the age rule
    // resets and drops even the administrator "s". Of the addresses, the bans come first by
    // ban_time (300, 200, 100), then counts from 4 down, with equal counts in planted order. That
    // fills the nine places, so c1, c1b, zero and lifted are gone.
    write_store(R"({"time_create_sec": "0", "all_auth_session_ins": 14,
      "auth_session": {"s": {"privilege": 10}},
      "ip_session": {
        "c1": {"fails": 1}, "zero": {"fails": 0}, "b1": {"fails": 5, "is_ban": 1, "ban_time": 100},
        "c4": {"fails": 4}, "lifted": {"fails": -1}, "c2": {"fails": 2}, "c3": {"fails": 3},
        "b2": {"fails": 5, "is_ban": 1, "ban_time": 300}, "c3b": {"fails": 3}, "c2b": {"fails": 2},
        "c1b": {"fails": 1}, "b3": {"fails": 6, "is_ban": 1, "ban_time": 200}, "c2c": {"fails": 2}}})");
    ASSERT_EQ(clear_sessions(), 0);
    json_holder root = store_json();
    EXPECT_EQ(member("auth_session"), "{}");
    json_t *ips = json_object_get(root.get(), "ip_session");
    std::string kept;
    const char *key;
    json_t *value;
    json_object_foreach(ips, key, value) kept += std::string(key) + " ";
    EXPECT_EQ(kept, "b2 b3 b1 c4 c3 c3b c2 c2b c2c ");
    EXPECT_EQ(member("ip_session/b2"), R"({"fails":5,"is_ban":1,"ban_time":300})");
    // Only time_create_sec, auth_session and ip_session remain: the session counter is dropped.
    EXPECT_EQ(json_object_size(root.get()), 3u);
}

// A flood of sessions or addresses resets the store but logs no
// administrator out, as long as there are at most four of them.
TEST_F(HousekeepingTest, ResetByCountKeepsUpToFourAdministrators) {
    // counter is the member set to 14, admins the number of privilege 10 records a0, a1 and so on,
    // and kept the auth_session size expected afterwards.
    struct Case {
        const char *counter;
        int admins;
        long long age;
        size_t kept;
    };
    // One and four administrators survive a count reset, five leave no session at all, and an age
    // of 21601 removes even two.
    const Case cases[] = {
        {"all_auth_session_ins", 1, 0, 1}, {"all_auth_session_ins", 4, 0, 4},
        {"all_auth_session_ins", 5, 0, 0}, {"ip_session_ins", 4, 0, 4},
        {"ip_session_ins", 5, 0, 0},       {"all_auth_session_ins", 2, 21601, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.counter) + " " + std::to_string(c.admins) + " admins, age " +
                     std::to_string(c.age));
        // Records of the other classes, which a reset removes in every case.
        std::string sessions = R"("u": {"privilege": 0}, "n": {"privilege": 255}, "x": {})";
        for (int i = 0; i < c.admins; i++)
            sessions += ", \"a" + std::to_string(i) + R"(": {"login": "admin", "privilege": 10})";
        write_store("{\"time_create_sec\": \"" + std::to_string(uptime() - c.age) + "\", \"" +
                    c.counter + "\": 14, \"auth_session\": {" + sessions +
                    R"(}, "ip_session": {"10.0.0.1": {"fails": 2}}})");
        ASSERT_EQ(clear_sessions(), 0);
        json_holder root = store_json();
        json_t *kept = json_object_get(root.get(), "auth_session");
        EXPECT_EQ(json_object_size(kept), c.kept);
        if (c.kept) {
            // The surviving administrator keeps its whole record, login included.
            EXPECT_EQ(member("auth_session/a0"), R"({"login":"admin","privilege":10})");
        }
        EXPECT_EQ(member("ip_session"), kAddressesCompact);
        // The address table is untouched, and the counter that fired is gone.
        EXPECT_EQ(member(c.counter), "");
    }
}

// Worked from the first case: six records give all_auth_session_ins 6. "a" and "b" at 10 give
// privelege_admin_ins 2. "u" at 0 gives privelege_user_ins 1. "n" at 255 and "m" at 3 give
// privelege_not_auth_ins 2. "x" counts only in the total, and two addresses give ip_session_ins 2.
TEST_F(HousekeepingTest, UpdateSessionsInfoCounts) {
    struct Case {
        const char *store;
        const char *expected; // the five counters, compact, in a fixed order
    };
    // Without an auth_session table all four session counts become 0, overwriting the planted 5,
    // while the address count stays at 3. Without ip_session and its counter, no address count is
    // written.
    const Case cases[] = {
        {R"({"auth_session": {"a": {"privilege": 10}, "b": {"privilege": 10}, "u": {"privilege": 0},
             "n": {"privilege": 255}, "m": {"privilege": 3}, "x": {}},
            "ip_session": {"1": {}, "2": {}}})",
         "6 2 1 2 2"},
        // An empty address table leaves the last count standing.
        {R"({"auth_session": {}, "ip_session": {}, "ip_session_ins": 9})", "0 0 0 0 9"},
        {R"({"ip_session_ins": 3, "all_auth_session_ins": 5})", "0 0 0 0 3"},
        {R"({"auth_session": {"u": {"privilege": 0}}})", "1 0 1 0 -"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.store);
        write_store(c.store);
        ASSERT_EQ(update_sessions_info(), 0);
        std::string got;
        for (const char *k : {"all_auth_session_ins", "privelege_admin_ins", "privelege_user_ins",
                              "privelege_not_auth_ins", "ip_session_ins"}) {
            std::string v = member(k);
            // "-" stands for an absent member.
            got += (got.empty() ? "" : " ") + (v.empty() ? "-" : v);
        }
        EXPECT_EQ(got, c.expected);
    }
    // A store that does not load gives -1 and is left byte for byte.
    write_store("{\"auth_session\": ");
    EXPECT_EQ(update_sessions_info(), -1);
    EXPECT_EQ(store(), "{\"auth_session\": ");
}

} // namespace
