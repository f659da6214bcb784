// The cycle that every session store operation runs: open, lock, check that
// the locked file is still the store, read it whole, load it, and for writers
// replace it by a complete new file. Used only by the session module.
//
// The store is never rewritten in place: a writer serialises the new content
// in memory, writes it to a fresh file beside the store and renames that file
// over the store while it holds the exclusive lock on the store's descriptor.
// A reader therefore always finds a whole old or a whole new store, whatever
// happens to a writer half-way. Because the file at the path changes, every
// operation checks after it has the lock that its descriptor still names the
// file at the path, and starts again when it does not: a waiter that was
// queued on a file that has since been replaced would otherwise read, and
// write back, stale content.
#ifndef ZEZEZ_SESSION_STORE_CYCLE_H
#define ZEZEZ_SESSION_STORE_CYCLE_H

#include <jansson.h>

#include <stddef.h>

// Loader flags: STRICT rejects text after the object, FIRST_VALUE ignores it.
constexpr size_t LOAD_STRICT = 0;
constexpr size_t LOAD_FIRST_VALUE = JSON_DISABLE_EOF_CHECK;

// One operation on the store; the destructor releases the object, the text
// and the descriptor, and with the descriptor the lock.
//
// A process parses the store once as long as its bytes stay the same: every
// operation still opens, locks and reads the file, but when it finds the very
// bytes that the process parsed last, it gets that object back instead of a
// new parse. The object is then shared, so every change to it goes through
// the store_set and store_del helpers below, which note in the cycle that it
// changed; a cycle that changed it hands it back no more.
struct store_cycle {
    int fd = -1;
    json_t *root = nullptr; // the loaded object; null when the file holds none
    char *text = nullptr;   // the file's bytes as read
    size_t length = 0;
    bool changed = false;  // root was changed through the helpers
    bool in_batch = false; // fd and text belong to the open store_batch

    store_cycle() = default;
    store_cycle(const store_cycle &) = delete;
    store_cycle &operator=(const store_cycle &) = delete;
    ~store_cycle();
};

// Opens the store (creating it empty when write is non-zero), locks it
// (exclusive when write is non-zero, shared otherwise), and, when load is
// true, reads and loads it with flags. A file that holds no object leaves
// root null. 0, or -1 when the store cannot be opened, locked or read.
int store_begin(store_cycle &c, int write, bool load, size_t flags);
// Writes root back as store_dumps gives it, leaving the store untouched when the
// bytes would not change. 0, or -1 with the store as it was.
int store_commit(store_cycle &c);

// The text json_dumps(root, JSON_INDENT(1)) gives, written without the
// general library for the values a store holds; null where that gives null.
// NUL-terminated, length without the NUL; the caller frees it.
char *store_dumps(json_t *root, size_t *length);

// The store is reset at the start of a request once this many session
// records, or client address records, were counted.
constexpr int STORE_RESET_SESSIONS = 14;
constexpr int STORE_RESET_ADDRESSES = 10;

// An address record that holds neither a ban nor a counted failure: it can go
// without anything being lost.
inline bool is_idle_address(json_t *record) {
    return !json_object_get(record, "is_ban") &&
           json_integer_value(json_object_get(record, "fails")) < 1;
}

// Small readers of store members, with the defaults the store's rules use.
int store_int(json_t *obj, const char *key); // 0 when missing or not an integer
json_t *store_record(json_t *root, const char *group, const char *key);

// Changes to a loaded store. Setting a member to a value equal to the one it
// holds changes nothing. 0, or -1 (store_set releases value either way).
int store_set(store_cycle &c, json_t *obj, const char *key, json_t *value);
int store_set_int(store_cycle &c, json_t *obj, const char *key, long long value);
int store_set_text(store_cycle &c, json_t *obj, const char *key, const char *text);
void store_del(store_cycle &c, json_t *obj, const char *key);
// Puts a new object (owned by the cycle from now on) in place of root.
void store_replace_root(store_cycle &c, json_t *root);

#endif
