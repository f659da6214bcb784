#include "session/bans.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>

#include "cgi/state.h"
#include "input/params.h"
#include "session/store_cycle.h"

namespace {

constexpr int kBanSeconds = 180;
// The failure that finds this many already counted sets the ban.
constexpr int kFailsBeforeBan = 4;

int now_seconds(long long *now) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return -1;
    *now = tv.tv_sec;
    return 0;
}

// Seconds of ban left, in the 32-bit arithmetic the records were made with.
int32_t ban_left(json_t *address_record, long long now) {
    uint32_t ban_time =
        static_cast<uint32_t>(json_integer_value(json_object_get(address_record, "ban_time")));
    return static_cast<int32_t>(ban_time + kBanSeconds - static_cast<uint32_t>(now));
}

// A copy fit for the system log: control bytes become '?'.
char *log_safe(const char *text) {
    char *copy = strdup(text ? text : "");
    if (copy)
        for (unsigned char *p = reinterpret_cast<unsigned char *>(copy); *p; p++)
            if (*p < 0x20 || *p == 0x7f) *p = '?';
    return copy;
}

void log_admin_login(const char *login, const char *address) {
    char *l = log_safe(login);
    char *a = log_safe(address);
    if (l && a) {
        openlog("zezez", LOG_PID, 0);
        syslog(LOG_INFO, "user %s is logged in with administrator privileges to the ip %s", l, a);
    }
    free(l);
    free(a);
}

// Sets key to value unless it already holds that exact text; notes a change.
int record_text(store_cycle &c, json_t *record, const char *key, const char *value, bool *changed) {
    if (!value) return 0;
    const char *old = json_string_value(json_object_get(record, key));
    if (old && strcmp(old, value) == 0) return 0;
    *changed = true;
    return store_set_text(c, record, key, value);
}

} // namespace

int update_auth_session(const char *id, const char *address, const char *login,
                        const char *password) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root) return -1;
    json_t *record = store_record(c.root, "auth_session", id);
    if (!record) return 0;
    bool changed = false;
    if (record_text(c, record, "login", login, &changed) != 0 ||
        record_text(c, record, "password", password, &changed) != 0 ||
        store_set_text(c, record, "ip_address", address ? address : "") != 0 ||
        store_set_int(c, record, "session_is_update", changed ? 1 : 0) != 0)
        return -1;
    return store_commit(c);
}

int update_auth_privilege(const char *id, int privilege) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_STRICT) < 0 || !c.root) return -1;
    json_t *record = store_record(c.root, "auth_session", id);
    if (!record) return 0;
    int old_privilege = store_int(record, "privilege");
    if (store_set_int(c, record, "privilege", privilege) != 0) return -1;

    const char *address = json_string_value(json_object_get(record, "ip_address"));
    json_t *addresses = json_object_get(c.root, "ip_session");
    if (address && json_is_object(addresses)) {
        json_t *entry = json_object_get(addresses, address);
        if (!json_is_object(entry)) {
            entry = json_object();
            if (store_set(c, addresses, address, entry) != 0 ||
                store_set_int(c, entry, "fails", 0) != 0)
                return -1;
        }
        if (privilege == PRIV_ADMIN) {
            // Only a success clears the count: a request without credentials
            // (privilege 0) between guesses must not restart it.
            if (store_set_int(c, entry, "fails", 0) != 0) return -1;
        } else if (privilege != PRIV_NONE) {
            json_t *is_ban = json_object_get(entry, "is_ban");
            bool banned = json_is_integer(is_ban) && json_integer_value(is_ban) == 1;
            // "onceauth" presents credentials that never reach the session:
            // a refusal counts as much as a newly submitted password.
            bool submitted =
                store_int(record, "session_is_update") != 0 || get_param(params, "onceauth");
            if (!banned && submitted) {
                int fails = store_int(entry, "fails");
                if (store_set_int(c, entry, "fails",
                                  static_cast<int32_t>(static_cast<uint32_t>(fails) + 1)) != 0)
                    return -1;
                if (fails >= kFailsBeforeBan) {
                    long long now;
                    if (now_seconds(&now) != 0 || store_set_int(c, entry, "is_ban", 1) != 0 ||
                        store_set_int(c, entry, "ban_time", now) != 0)
                        return -1;
                }
            }
        }
    }

    int rc = store_commit(c);
    // The object outlives the commit, so the record's texts are still there.
    if (rc == 0 && privilege == PRIV_ADMIN && old_privilege != PRIV_ADMIN)
        log_admin_login(json_string_value(json_object_get(record, "login")), address);
    return rc;
}

int check_ban(const char *address) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0) return -1;
    json_t *entry = store_record(c.root, "ip_session", address);
    if (!entry || !json_object_get(entry, "is_ban")) return 0;
    long long now;
    if (now_seconds(&now) != 0) return -1;
    int32_t left = ban_left(entry, now);
    if (left >= 1 && left <= kBanSeconds) return left;
    if (store_set_int(c, entry, "fails", -1) != 0) return -1;
    store_del(c, entry, "is_ban");
    store_del(c, entry, "ban_time");
    return store_commit(c);
}

int peek_ban(const char *address) {
    store_cycle c;
    if (store_begin(c, 0, true, LOAD_FIRST_VALUE) < 0) return -1;
    json_t *entry = store_record(c.root, "ip_session", address);
    if (!entry || !json_object_get(entry, "is_ban")) return 0;
    long long now;
    if (now_seconds(&now) != 0) return -1;
    int32_t left = ban_left(entry, now);
    return left >= 1 && left <= kBanSeconds ? 1 : 0;
}
