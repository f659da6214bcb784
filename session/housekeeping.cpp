#include "session/housekeeping.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/sysinfo.h>

#include "core/state.h"
#include "session/store_cycle.h"

namespace {

constexpr int32_t kMaxAgeSeconds = 21600; // six hours on the uptime clock
constexpr int kResetSessions = STORE_RESET_SESSIONS;
constexpr int kPruneNotAuth = 7;
constexpr int kPruneNotLoggedIn = 5;
constexpr int kResetAddresses = STORE_RESET_ADDRESSES;
// Address records a reset keeps: one fewer than the count that resets.
constexpr int kKeptAddresses = kResetAddresses - 1;
// Administrator sessions a reset by the session or address count keeps.
constexpr size_t kKeptAdmins = 4;

// The leading decimal digits of a text, in the 32-bit arithmetic of the clock.
uint32_t leading_number(const char *text) {
    uint32_t n = 0;
    for (; text && *text >= '0' && *text <= '9'; text++)
        n = n * 10 + static_cast<uint32_t>(*text - '0');
    return n;
}

struct kept_address {
    const char *key;
    json_t *record;
    bool banned;
    long long rank; // ban time for a banned address, the count otherwise
};

bool ranks_before(const kept_address &a, const kept_address &b) {
    if (a.banned != b.banned) return a.banned;
    return a.rank > b.rank;
}

// The administrator sessions, when there are few enough to keep.
json_t *admin_sessions(json_t *old_root) {
    json_t *admins = json_object();
    const char *key;
    json_t *record;
    json_object_foreach(json_object_get(old_root, "auth_session"), key, record) {
        if (!admins || class_of_session(record) != SESSION_ADMIN) continue;
        if (json_object_size(admins) == kKeptAdmins || json_object_set(admins, key, record) != 0) {
            json_decref(admins);
            return json_object();
        }
    }
    return admins;
}

// A reset that kept no address records would let anyone lift every ban and
// every count by flooding the store with sessions. The banned addresses (the
// latest bans first) and then the highest counts survive it. A reset by a
// count keeps the administrators too: anyone on the LAN can fill the store
// with sessions or addresses, and that must log nobody out.
json_t *fresh_store(json_t *old_root, long uptime, bool keep_admins) {
    kept_address kept[kKeptAddresses];
    int n = 0;
    const char *key;
    json_t *record;
    json_object_foreach(json_object_get(old_root, "ip_session"), key, record) {
        if (!json_is_object(record)) continue;
        if (is_idle_address(record)) continue;
        kept_address a = {key, record, json_object_get(record, "is_ban") != nullptr, 0};
        a.rank = json_integer_value(json_object_get(record, a.banned ? "ban_time" : "fails"));
        int at = n;
        while (at > 0 && ranks_before(a, kept[at - 1])) at--;
        if (at >= kKeptAddresses) continue;
        if (n < kKeptAddresses) n++;
        for (int i = n - 1; i > at; i--) kept[i] = kept[i - 1];
        kept[at] = a;
    }

    json_t *root = json_object();
    json_t *addresses = json_object();
    char created[24];
    snprintf(created, sizeof created, "%ld", uptime);
    if (!root || !addresses ||
        json_object_set_new(root, "time_create_sec", json_string(created)) != 0 ||
        json_object_set_new(root, "auth_session",
                            keep_admins ? admin_sessions(old_root) : json_object()) != 0) {
        json_decref(root);
        json_decref(addresses);
        return nullptr;
    }
    for (int i = 0; i < n; i++) json_object_set(addresses, kept[i].key, kept[i].record);
    // The guessing window of all addresses is no session's: a flood that
    // resets the store must not reset it too.
    json_t *window = json_object_get(old_root, "guess_window");
    if (json_object_set_new(root, "ip_session", addresses) != 0 ||
        (window && json_object_set(root, "guess_window", window) != 0)) {
        json_decref(root);
        return nullptr;
    }
    return root;
}

} // namespace

int clear_sessions() {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0) return -1;
    if (json_object_size(c.root) == 0) return 0;

    uint32_t created =
        leading_number(json_string_value(json_object_get(c.root, "time_create_sec")));
    struct sysinfo info;
    if (sysinfo(&info) != 0) return -1;
    int32_t age = static_cast<int32_t>(static_cast<uint32_t>(info.uptime) - created);

    // The class a prune removes; none for a reset.
    bool reset = false;
    session_class prune = SESSION_UNCHECKED;
    bool by_age = age > kMaxAgeSeconds;
    if (by_age || store_int(c.root, "all_auth_session_ins") >= kResetSessions) {
        reset = true;
    } else if (store_int(c.root, "privelege_not_auth_ins") >= kPruneNotAuth) {
        prune = SESSION_REFUSED;
    } else if (store_int(c.root, "privelege_user_ins") >= kPruneNotLoggedIn) {
        prune = SESSION_NOT_LOGGED_IN;
    } else if (store_int(c.root, "ip_session_ins") >= kResetAddresses) {
        reset = true;
    } else {
        return 0;
    }

    if (reset) {
        json_t *root = fresh_store(c.root, static_cast<long>(info.uptime), !by_age);
        if (!root) return -1;
        store_replace_root(c, root);
    } else {
        json_t *sessions = json_object_get(c.root, "auth_session");
        const char *key;
        json_t *record;
        void *next;
        // The next position is taken before a record goes, so records
        // removed in a row are all visited.
        json_object_foreach_safe(sessions, next, key, record) {
            if (class_of_session(record) == prune) store_del(c, sessions, key);
        }
    }
    return store_commit(c);
}

int update_sessions_info() {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root) return -1;
    json_t *sessions = json_object_get(c.root, "auth_session");
    int admins = 0, users = 0, not_auth = 0;
    const char *key;
    json_t *record;
    json_object_foreach(sessions, key, record) {
        switch (class_of_session(record)) {
        case SESSION_ADMIN:
            admins++;
            break;
        case SESSION_NOT_LOGGED_IN:
            users++;
            break;
        case SESSION_REFUSED:
            not_auth++;
            break;
        case SESSION_UNCHECKED:
            break;
        }
    }
    // An empty address table leaves the last count standing.
    size_t addresses = json_object_size(json_object_get(c.root, "ip_session"));
    if ((addresses > 0 &&
         store_set_int(c, c.root, "ip_session_ins", static_cast<long long>(addresses)) != 0) ||
        store_set_int(c, c.root, "all_auth_session_ins",
                      static_cast<long long>(json_object_size(sessions))) != 0 ||
        store_set_int(c, c.root, "privelege_admin_ins", admins) != 0 ||
        store_set_int(c, c.root, "privelege_user_ins", users) != 0 ||
        store_set_int(c, c.root, "privelege_not_auth_ins", not_auth) != 0)
        return -1;
    return store_commit(c);
}
