#include "session/store.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "cgi/paths.h"
#include "input/params.h"
#include "session/store_cycle.h"

namespace {

// The store's path and the one name its replacement is written under. A
// single fixed name is enough: only the holder of the exclusive lock on the
// current store writes it, and a file left by a killed writer is removed by
// the next one, so such files never pile up in the RAM-backed tmp directory.
struct store_paths {
    char store[PATH_MAX];
    char next[PATH_MAX];
    bool ok;
};

const store_paths &paths() {
    static store_paths p = [] {
        store_paths s{};
        s.ok = tmp_path(s.store, sizeof s.store, STORE_NAME) == 0 &&
               snprintf(s.next, sizeof s.next, "%s.tmp", s.store) < static_cast<int>(sizeof s.next);
        return s;
    }();
    return p;
}

// Reads the whole regular file behind fd: one read when the size is right.
char *read_all(int fd, off_t size, size_t *length) {
    size_t capacity = static_cast<size_t>(size) + 1;
    char *buf = static_cast<char *>(malloc(capacity));
    size_t len = 0;
    while (buf) {
        ssize_t n = read(fd, buf + len, capacity - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        len += static_cast<size_t>(n);
        // A regular file gives a short read only at its end.
        if (len < capacity) {
            *length = len;
            return buf;
        }
        char *bigger = static_cast<char *>(realloc(buf, capacity * 2));
        if (!bigger) break;
        buf = bigger;
        capacity *= 2;
    }
    free(buf);
    return nullptr;
}

struct dump_buffer {
    char *data;
    size_t length, capacity;
};

int append_dump(const char *piece, size_t size, void *arg) {
    dump_buffer *b = static_cast<dump_buffer *>(arg);
    if (size > b->capacity - b->length) {
        size_t capacity = b->capacity * 2 + size;
        char *bigger = static_cast<char *>(realloc(b->data, capacity));
        if (!bigger) return -1;
        b->data = bigger;
        b->capacity = capacity;
    }
    memcpy(b->data + b->length, piece, size);
    b->length += size;
    return 0;
}

int write_all(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// Puts content at the store's path in one step. The caller holds the
// exclusive lock on the file now at the path.
int replace_store(const char *content, size_t size) {
    const store_paths &p = paths();
    unfinished_file_set(UNFINISHED_STORE, p.next);
    int fd = open(p.next, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a writer that was killed before its rename.
        unlink(p.next);
        fd = open(p.next, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    int rc = fd < 0 ? -1 : write_all(fd, content, size);
    if (fd >= 0 && close(fd) != 0) rc = -1;
    // Disarmed before the rename: once renamed, the name may already be the
    // replacement of the next writer, which a signal must not remove.
    unfinished_file_clear(UNFINISHED_STORE);
    if (rc == 0 && rename(p.next, p.store) != 0) rc = -1;
    if (rc != 0 && fd >= 0) unlink(p.next);
    return rc;
}

// Copies a member's text when it is a non-empty string. 0, or -1 when the
// copy cannot be made.
int copy_text(json_t *record, const char *key, char **out) {
    const char *text = json_string_value(json_object_get(record, key));
    if (!text || !*text) {
        *out = nullptr;
        return 0;
    }
    *out = strdup(text);
    return *out ? 0 : -1;
}

} // namespace

store_cycle::~store_cycle() {
    json_decref(root);
    free(text);
    if (fd >= 0) close(fd);
}

int start_session_file_use(int write) {
    const store_paths &p = paths();
    if (!p.ok) return -1;
    // Private: the records hold the sessions' passwords.
    return write ? open(p.store, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                 : open(p.store, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int set_lock_file(int fd, int exclusive) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc = fcntl(fd, F_SETLKW, &lock);
    return rc < 0 ? -1 : rc;
}

int store_begin(store_cycle &c, int write, bool load, size_t flags) {
    struct stat held, at_path;
    for (;;) {
        c.fd = start_session_file_use(write);
        if (c.fd < 0) return -1;
        if (set_lock_file(c.fd, write) < 0 || fstat(c.fd, &held) != 0) return -1;
        // The lock counts only on the file that is still the store.
        if (stat(paths().store, &at_path) == 0 && at_path.st_dev == held.st_dev &&
            at_path.st_ino == held.st_ino)
            break;
        close(c.fd);
        c.fd = -1;
    }
    if (!S_ISREG(held.st_mode)) return -1;
    if (!load) return 0;
    c.text = read_all(c.fd, held.st_size, &c.length);
    if (!c.text) return -1;
    c.root = json_loadb(c.text, c.length, flags, nullptr);
    if (c.root && !json_is_object(c.root)) {
        json_decref(c.root);
        c.root = nullptr;
    }
    return 0;
}

int store_commit(store_cycle &c) {
    dump_buffer b = {nullptr, 0, c.length + 256};
    b.data = static_cast<char *>(malloc(b.capacity));
    if (!b.data) return -1;
    int rc = json_dump_callback(c.root, append_dump, &b, JSON_INDENT(1));
    // Same bytes: leaving the file alone changes nothing any reader sees.
    if (rc == 0 && (b.length != c.length || memcmp(b.data, c.text, b.length) != 0))
        rc = replace_store(b.data, b.length);
    free(b.data);
    return rc == 0 ? 0 : -1;
}

int store_int(json_t *obj, const char *key) {
    return static_cast<int>(json_integer_value(json_object_get(obj, key)));
}

json_t *store_record(json_t *root, const char *group, const char *key) {
    json_t *record = json_object_get(json_object_get(root, group), key);
    return json_is_object(record) ? record : nullptr;
}

int store_set_int(json_t *obj, const char *key, long long value) {
    return json_object_set_new(obj, key, json_integer(value));
}

int init_auth_obj() {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_STRICT) < 0) return -1;
    if (json_object_size(c.root) == 0) {
        json_decref(c.root);
        c.root = json_object();
        struct sysinfo info;
        if (!c.root || sysinfo(&info) != 0) return -1;
        char uptime[24];
        snprintf(uptime, sizeof uptime, "%ld", static_cast<long>(info.uptime));
        if (json_object_set_new(c.root, "time_create_sec", json_string(uptime)) != 0) return -1;
    }
    for (const char *group : {"auth_session", "ip_session"})
        if (!json_is_object(json_object_get(c.root, group)) &&
            json_object_set_new(c.root, group, json_object()) != 0)
            return -1;
    return store_commit(c);
}

int create_auth_session(const char *id) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0) return -1;
    json_t *sessions = json_object_get(c.root, "auth_session");
    // A key that is not UTF-8 is refused here: written out, it would make
    // the whole store unloadable.
    if (!json_is_object(sessions) || !id || json_object_set_new(sessions, id, json_object()) != 0)
        return -1;
    return store_commit(c);
}

int is_auth_session() {
    const char *id = get_param(params, "session_num");
    store_cycle c;
    if (store_begin(c, 0, id != nullptr, LOAD_STRICT) < 0) return -1;
    return store_record(c.root, "auth_session", id) ? 1 : 0;
}

int get_session_date(const char *id, session_data *out) {
    store_cycle c;
    if (store_begin(c, 0, true, LOAD_STRICT) < 0) return -1;
    json_t *record = store_record(c.root, "auth_session", id);
    if (!record) return 0;
    out->privilege = store_int(record, "privilege");
    if (copy_text(record, "login", &out->login) < 0 ||
        copy_text(record, "password", &out->password) < 0 ||
        copy_text(record, "ip_address", &out->ip_address) < 0)
        return -1;
    return 0;
}

int get_privilege_session(const char *id) {
    store_cycle c;
    if (store_begin(c, 0, true, LOAD_STRICT) < 0) return -1;
    return store_int(store_record(c.root, "auth_session", id), "privilege");
}

int set_acl_status(const char *id, int status) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0) return -1;
    if (!c.root) return -1;
    json_t *record = store_record(c.root, "auth_session", id);
    if (!record) return 0;
    if (store_set_int(record, "acl_status", status == 1 ? 1 : 0) != 0) return -1;
    return store_commit(c);
}
