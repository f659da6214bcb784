// The session store: one JSON file shared by every request process, under a
// whole-file fcntl lock (shared to read, exclusive to write) held for the
// length of one operation only.
#ifndef ZEZEZ_SESSION_STORE_H
#define ZEZEZ_SESSION_STORE_H

#include "core/state.h"

// Open descriptor of the store file (created when write is non-zero), or -1.
int start_session_file_use(int write);
// 0 once the lock is held (waiting as long as it takes), -1 on failure.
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
