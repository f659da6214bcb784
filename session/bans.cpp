#include "session/bans.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/paths.h"
#include "core/state.h"
#include "input/params.h"
#include "session/store_cycle.h"

namespace {

constexpr int kBanSeconds = 180;
// Administrator sessions the store holds at most: a reset by a count keeps
// them all, and browsers closed without a logout cannot pile them up.
constexpr size_t kMaxAdmins = 4;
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

// The turns are byte-range locks on one empty file beside the store, one
// byte per address at an offset made from the address: nothing is ever
// written, and a lock goes with the process that holds it, however it ends.
// Two addresses that meet at one offset only wait for each other.
int login_turn_fd = -1;

off_t turn_offset(const char *address) {
    uint32_t h = 2166136261u; // FNV-1a
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(address); *p; p++)
        h = (h ^ *p) * 16777619u;
    return static_cast<off_t>(h);
}

// What this process's update_auth_session recorded. The failure that follows
// is counted from this, not from the record: a reset may have removed the
// record since, and a request of the same session without credentials may
// have rewritten its "session_is_update".
struct submission {
    char *id = nullptr;
    char *address = nullptr;
    bool changed = false;
};
submission noted;

void forget_submission(submission &s) {
    free(s.id);
    free(s.address);
    s = submission();
}

// Hands the note over to a caller for id; an older note goes either way.
struct own_submission {
    submission s;
    explicit own_submission(const char *id) {
        if (noted.id && id && strcmp(noted.id, id) == 0) {
            s = noted;
            noted = submission();
        }
        forget_submission(noted);
    }
    own_submission(const own_submission &) = delete;
    own_submission &operator=(const own_submission &) = delete;
    ~own_submission() { forget_submission(s); }
};

// The window start of the guess this process took, while it holds one.
bool guess_taken = false;
long long guess_start = 0;

json_t *guess_window(json_t *root) {
    json_t *window = json_object_get(root, "guess_window");
    return json_is_object(window) ? window : nullptr;
}

// Gives the guess this process took back to the window it came from: its
// check was not refused (or never made).
int give_guess_back(store_cycle &c) {
    if (!guess_taken) return 0;
    guess_taken = false;
    json_t *window = guess_window(c.root);
    int fails = store_int(window, "fails");
    if (!window || json_integer_value(json_object_get(window, "start")) != guess_start ||
        fails <= 0)
        return 0;
    // With no check counted or under way the window has had no failure yet:
    // it starts again at the next one, not at this check.
    if (fails == 1) {
        store_del(c, c.root, "guess_window");
        return 0;
    }
    return store_set_int(c, window, "fails", fails - 1);
}

// Makes room for one more administrator session beside keep: the oldest
// others (the store's member order) go.
void limit_admins(store_cycle &c, json_t *sessions, const char *keep) {
    size_t admins = 0;
    const char *key;
    json_t *record;
    json_object_foreach(sessions, key, record) {
        if (strcmp(key, keep) != 0 && class_of_session(record) == SESSION_ADMIN) admins++;
    }
    void *next;
    json_object_foreach_safe(sessions, next, key, record) {
        if (admins < kMaxAdmins) break;
        if (strcmp(key, keep) != 0 && class_of_session(record) == SESSION_ADMIN) {
            store_del(c, sessions, key);
            admins--;
        }
    }
}

// Adds an address record. Requests from many addresses at once all pass the
// reset that the address count triggers before any of them is counted, so a
// full table first sheds the records that hold nothing.
json_t *add_address(store_cycle &c, json_t *addresses, const char *address) {
    if (json_object_size(addresses) >= static_cast<size_t>(STORE_RESET_ADDRESSES)) {
        const char *key;
        json_t *record;
        void *next;
        json_object_foreach_safe(addresses, next, key, record) {
            if (is_idle_address(record)) store_del(c, addresses, key);
        }
    }
    json_t *entry = json_object();
    if (store_set(c, addresses, address, entry) != 0 || store_set_int(c, entry, "fails", 0) != 0)
        return nullptr;
    return entry;
}

} // namespace

int take_login_turn(const char *address) {
    end_login_turn();
    char name[64], path[PATH_MAX];
    snprintf(name, sizeof name, "%s.login", STORE_NAME);
    if (tmp_path(path, sizeof path, name) != 0) return -1;
    // Another user's file under the name (one that holds a lock forever,
    // say) is not used: the request then ends, as when no turn can be had.
    fd_guard turn(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st;
    if (turn.fd < 0 || fstat(turn.fd, &st) != 0 || !is_own_file(st)) {
        log_tmp_refusal(path, "not a file of the handler's own");
        return -1;
    }
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = turn_offset(address ? address : "");
    lock.l_len = 1;
    if (lock_within_limit(turn.fd, &lock, path) != 0) return -1;
    login_turn_fd = turn.fd;
    turn.fd = -1;
    return 0;
}

void end_login_turn() {
    if (login_turn_fd >= 0) close(login_turn_fd);
    login_turn_fd = -1;
}

int update_auth_session(const char *id, const char *address, const char *login,
                        const char *password) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root) return -1;
    forget_submission(noted);
    json_t *record = store_record(c.root, "auth_session", id);
    if (!record) return 0;
    bool changed = false;
    if (record_text(c, record, "login", login, &changed) != 0 ||
        record_text(c, record, "password", password, &changed) != 0 ||
        store_set_text(c, record, "ip_address", address ? address : "") != 0 ||
        store_set_int(c, record, "session_is_update", changed ? 1 : 0) != 0 || store_commit(c) != 0)
        return -1;
    noted.id = strdup(id);
    noted.address = strdup(address ? address : "");
    noted.changed = changed;
    if (!noted.id || !noted.address) forget_submission(noted);
    return 0;
}

int update_auth_privilege(const char *id, int privilege) {
    own_submission own(id);
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_STRICT) < 0 || !c.root) return -1;
    json_t *record = store_record(c.root, "auth_session", id);
    bool refused = privilege != PRIV_ADMIN && privilege != PRIV_NONE;
    if (!refused && give_guess_back(c) != 0) return -1;
    guess_taken = false;
    // "onceauth" presents credentials that never reach the session: a refusal
    // counts as much as a newly submitted password.
    bool submitted = (own.s.id ? own.s.changed : store_int(record, "session_is_update") != 0) ||
                     get_param(params, "onceauth");
    if (!record && !(own.s.id && refused && submitted)) return c.changed ? store_commit(c) : 0;
    int old_privilege = store_int(record, "privilege");
    if (record && privilege == PRIV_ADMIN && old_privilege != PRIV_ADMIN)
        limit_admins(c, json_object_get(c.root, "auth_session"), id);
    if (record && store_set_int(c, record, "privilege", privilege) != 0) return -1;

    const char *address =
        own.s.id ? own.s.address : json_string_value(json_object_get(record, "ip_address"));
    json_t *addresses = json_object_get(c.root, "ip_session");
    if (address && json_is_object(addresses)) {
        json_t *entry = json_object_get(addresses, address);
        if (!json_is_object(entry) && !(entry = add_address(c, addresses, address))) return -1;
        if (privilege == PRIV_ADMIN) {
            // Only a success clears the count: a request without credentials
            // (privilege 0) between guesses must not restart it.
            if (store_set_int(c, entry, "fails", 0) != 0) return -1;
        } else if (refused) {
            json_t *is_ban = json_object_get(entry, "is_ban");
            bool banned = json_is_integer(is_ban) && json_integer_value(is_ban) == 1;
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
    if (rc == 0 && record && privilege == PRIV_ADMIN && old_privilege != PRIV_ADMIN)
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

int take_guess() {
    store_cycle c;
    long long now;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root || now_seconds(&now) != 0)
        return -1;
    json_t *window = guess_window(c.root);
    long long start = now;
    int fails = 0;
    if (window) {
        long long began = json_integer_value(json_object_get(window, "start"));
        // In the 32-bit arithmetic of the bans; a window from a clock set
        // back, or from long ago, is over.
        int32_t left = static_cast<int32_t>(static_cast<uint32_t>(began) + GUESS_WINDOW_SECONDS -
                                            static_cast<uint32_t>(now));
        if (left >= 1 && left <= GUESS_WINDOW_SECONDS) {
            fails = store_int(window, "fails");
            if (fails >= GUESS_BUDGET) return left;
            start = began;
        }
    } else {
        window = json_object();
        if (store_set(c, c.root, "guess_window", window) != 0) return -1;
    }
    if (store_set_int(c, window, "start", start) != 0 ||
        store_set_int(c, window, "fails", fails + 1) != 0 || store_commit(c) != 0)
        return -1;
    guess_taken = true;
    guess_start = start;
    return 0;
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
