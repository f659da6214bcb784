// The session store: one JSON file shared by every request process, under a
// whole-file fcntl lock (shared to read, exclusive to write) held for the
// length of one operation only. Its members, its rules and why they hold:
// docs/store.md.
//
// Readers and writers, at a glance:
// - Only read (shared lock, never write, create nothing): is_auth_session,
//   get_session_date, get_privilege_session, and peek_ban (session/bans.h).
// - Write (exclusive lock; the file is replaced only when its bytes change):
//   init_auth_obj, create_auth_session, remove_auth_session,
//   move_auth_session, set_acl_status; check_ban, take_guess,
//   update_auth_session, update_auth_privilege (session/bans.h);
//   clear_sessions, update_sessions_info (session/housekeeping.h).
//   check_ban looks like a reader but lifts a ban whose time is over, so it
//   always takes the exclusive lock; peek_ban is its read-only twin, for the
//   upload gate, which runs before the request's housekeeping.
// - In a store_batch (below) every operation is a writer's: the first takes
//   the exclusive lock for all of them.
//
// Adding an operation:
// 1. One store_cycle per operation (session/store_cycle.h), in the session
//    module: store_begin(c, write, load, flags), then for a writer
//    store_commit(c). A reader passes write 0 and never commits.
// 2. Change the loaded object only through store_set, store_set_int,
//    store_set_text, store_del and store_replace_root: the object may be the
//    process's cached parse, and a change made past them is lost (debug
//    builds abort on it).
// 3. Nothing slow while the lock is held: no daemon call, no login turn, no
//    reply. Run it inside the request's batch when it sits next to one; a
//    request without credentials must not gain a store operation (the
//    instruction budgets in tests/budget/ measure it).
// 4. A new member of the file: add it to docs/store.md with what each reset
//    and prune does with it (fresh_store in housekeeping.cpp keeps only what
//    it names).
#ifndef ZEZEZ_SESSION_STORE_H
#define ZEZEZ_SESSION_STORE_H

#include "core/state.h"

// Open descriptor of the store file (created when write is non-zero), or -1.
int start_session_file_use(int write);
// 0 once the lock is held, -1 on failure. A lock not had within
// LOCK_WAIT_SECONDS ends the request (core/paths.h).
int set_lock_file(int fd, int exclusive);

// The one session that every plain cookie-less GET shares. It never holds
// credentials: whatever it held would be handed to every visitor.
constexpr const char *SERVICE_SESSION = "service_session";
// Session numbers as the handler issues them: 1 to 64 letters, digits, "_"
// or "-". A client's number in any other form is not adopted.
bool is_session_number(const char *text);

int init_auth_obj();
// Adds an empty record; none when the store already holds as many sessions
// as make the next request reset it (-1 then), so that a burst of requests
// cannot grow the store without bound before the reset comes.
int create_auth_session(const char *id);
// Removes the record of id (a logout). 0, or -1 on failure.
int remove_auth_session(const char *id);
// Moves the record of id to the number to, the last in the store's order.
// 1 moved, 0 no record of id, -1 on failure.
int move_auth_session(const char *id, const char *to);
// 1 the request's "session_num" has a record, 0 not (or no number), -1 failure.
int is_auth_session();
// Fills out with copies of the record's members (the caller frees them).
int get_session_date(const char *id, session_data *out);
// The record's privilege, 0 without a record, -1 on failure.
int get_privilege_session(const char *id);
int set_acl_status(const char *id, int status);

// The store operations run while a store_batch is open act as one: the first
// takes the exclusive lock (creating the store like any writer) and reads the
// store, each finds it as the ones before left it, and the end writes it once
// when it changed and releases the lock. Concurrent requests see the store as
// it was before all of them or after all of them. Meant for operations with
// nothing between them that another request could notice: no daemon call, no
// reply. One batch at a time: a batch opened inside another adds nothing.
struct store_batch {
    store_batch();
    ~store_batch();
    store_batch(const store_batch &) = delete;
    store_batch &operator=(const store_batch &) = delete;
    // 0; -1 when the write failed, or when an operation failed half-way, its
    // changes being inseparable from the others': the store then stays as it
    // was before the batch. Ending twice does nothing more.
    int end();

  private:
    bool own = false;
};

#endif
