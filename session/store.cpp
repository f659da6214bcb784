#include "session/store.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/json_arena.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "input/params.h"
#include "session/store_cycle.h"

namespace {

// The tmp dir's name is at most 511 bytes: this holds it with any name the
// store takes there, and is small enough for both paths to share a page.
constexpr size_t kStorePath = 600;

// The store's path and the name its replacement is written under. One fixed
// name is enough: only the holder of the exclusive lock on the current store
// writes it, and a file left by a killed writer is removed by the next one,
// so such files never pile up in the RAM-backed tmp directory. Only when
// another user holds the name is a fresh one made for the write.
struct store_paths {
    char store[kStorePath];
    char next[kStorePath];
    bool ok;
};

// Made in place: a copy would touch twice the memory, every page of it a
// fault in a process that lives for one request.
const store_paths &paths() {
    static store_paths p;
    static bool made = false;
    if (!made) {
        made = true;
        // Room for the fresh names too, which are longer.
        p.ok = tmp_path(p.store, sizeof p.store, STORE_NAME) == 0 &&
               strlen(p.store) + sizeof ".12345678" <= sizeof p.next &&
               snprintf(p.next, sizeof p.next, "%s.tmp", p.store) < static_cast<int>(sizeof p.next);
    }
    return p;
}

// The store's descriptor, kept open from one operation of the process to the
// next: an operation then only locks, checks, reads and unlocks, instead of
// also opening, examining and closing the file. Each operation still checks
// after it has the lock that the descriptor names the file at the path (the
// kept descriptor also keeps its file's inode from being reused). After a
// rewrite it names the replaced file and goes with the cycle.
struct kept_store {
    int fd = -1;
    bool writable = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
kept_store kept;

void drop_kept() {
    if (kept.fd >= 0) close(kept.fd);
    kept = kept_store();
}

int unlock_file(int fd) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock);
}

// Reads the whole regular file behind fd from its start: one read when the
// size is right.
char *read_all(int fd, off_t size, size_t *length) {
    // Where size_t is 32 bits a larger file would wrap the capacity (4 GiB - 1
    // bytes to 0) and its doubling; such a file is refused instead.
    if (size < 0 || static_cast<uint64_t>(size) >= SIZE_MAX / 2) return nullptr;
    size_t capacity = static_cast<size_t>(size) + 1;
    char *buf = static_cast<char *>(malloc(capacity));
    size_t len = 0;
    while (buf && capacity <= SIZE_MAX / 2) {
        ssize_t n = pread(fd, buf + len, capacity - len, static_cast<off_t>(len));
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

// Writes a store in JSON_INDENT(1) byte for byte as the general library
// does (members in their order, two-character escapes where it has them,
// \u00XX with capitals for the other control bytes, other UTF-8 as it is),
// in a fraction of its cost: the library dumps through a callback per piece
// and keeps a table of the objects it is inside. Values it has no exact form
// for (a real, text that is not UTF-8, deep nesting) make it give up, and the
// library writes the whole store instead.
struct layout_writer {
    static constexpr int kMaxDepth = 64;
    dump_buffer &b;

    bool reserve(size_t n) { return n <= b.capacity - b.length || grow(n); }
    bool grow(size_t n) {
        if (n > (SIZE_MAX - b.capacity) / 3) return false;
        size_t capacity = b.capacity * 2 + n;
        char *bigger = static_cast<char *>(realloc(b.data, capacity));
        if (!bigger) return false;
        b.data = bigger;
        b.capacity = capacity;
        return true;
    }
    bool put(const char *text, size_t n) {
        if (!reserve(n)) return false;
        memcpy(b.data + b.length, text, n);
        b.length += n;
        return true;
    }
    bool indent(int depth) {
        if (!reserve(static_cast<size_t>(depth) + 1)) return false;
        b.data[b.length++] = '\n';
        memset(b.data + b.length, ' ', static_cast<size_t>(depth));
        b.length += static_cast<size_t>(depth);
        return true;
    }
    bool string(const char *text, size_t n) {
        const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
        const unsigned char *end = s + n;
        // At most six bytes out for one in, and the quotes.
        if (n > (SIZE_MAX - 2) / 6 || !reserve(n * 6 + 2)) return false;
        char *out = b.data + b.length;
        *out++ = '"';
        while (s < end) {
            // A run of bytes that go out as they are, copied in one.
            const unsigned char *run = s;
            s += json_plain_run(s, end);
            while (s < end && *s >= 0x20 && *s < 0x80 && *s != '"' && *s != '\\') s++;
            memcpy(out, run, static_cast<size_t>(s - run));
            out += s - run;
            if (s == end) break;
            unsigned char c = *s;
            if (c >= 0x80) {
                size_t k = utf8_length(s, end);
                if (k == 0) return false;
                memcpy(out, s, k);
                out += k;
                s += k;
                continue;
            }
            *out++ = '\\';
            switch (c) {
            case '"':
            case '\\':
                *out++ = static_cast<char>(c);
                break;
            case '\b':
                *out++ = 'b';
                break;
            case '\f':
                *out++ = 'f';
                break;
            case '\n':
                *out++ = 'n';
                break;
            case '\r':
                *out++ = 'r';
                break;
            case '\t':
                *out++ = 't';
                break;
            default:
                static const char hex[] = "0123456789ABCDEF";
                out[0] = 'u';
                out[1] = '0';
                out[2] = '0';
                out[3] = hex[c >> 4];
                out[4] = hex[c & 15];
                out += 5;
            }
            s++;
        }
        *out++ = '"';
        b.length = static_cast<size_t>(out - b.data);
        return true;
    }
    bool integer(json_int_t value) {
        char digits[24];
        char *d = digits + sizeof digits;
        // Through unsigned arithmetic, so the most negative value has a magnitude.
        unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                                 : static_cast<unsigned long long>(value);
        do {
            *--d = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude);
        if (value < 0) *--d = '-';
        return put(d, static_cast<size_t>(digits + sizeof digits - d));
    }
    bool value(json_t *v, int depth) {
        switch (json_typeof(v)) {
        case JSON_OBJECT:
            return object(v, depth);
        case JSON_ARRAY:
            return array(v, depth);
        case JSON_STRING:
            return string(json_string_value(v), json_string_length(v));
        case JSON_INTEGER:
            return integer(json_integer_value(v));
        case JSON_TRUE:
            return put("true", 4);
        case JSON_FALSE:
            return put("false", 5);
        case JSON_NULL:
            return put("null", 4);
        default:
            return false;
        }
    }
    bool object(json_t *obj, int depth) {
        if (depth >= kMaxDepth) return false;
        void *iter = json_object_iter(obj);
        if (!iter) return put("{}", 2);
        if (!put("{", 1)) return false;
        for (bool first = true; iter; iter = json_object_iter_next(obj, iter), first = false) {
            if ((!first && !put(",", 1)) || !indent(depth + 1) ||
                !string(json_object_iter_key(iter), json_object_iter_key_len(iter)) ||
                !put(": ", 2) || !value(json_object_iter_value(iter), depth + 1))
                return false;
        }
        return indent(depth) && put("}", 1);
    }
    bool array(json_t *list, int depth) {
        if (depth >= kMaxDepth) return false;
        size_t n = json_array_size(list);
        if (n == 0) return put("[]", 2);
        if (!put("[", 1)) return false;
        for (size_t i = 0; i < n; i++)
            if ((i > 0 && !put(",", 1)) || !indent(depth + 1) ||
                !value(json_array_get(list, i), depth + 1))
                return false;
        return indent(depth) && put("]", 1);
    }
};

// The store's text in b (empty on entry), as json_dump_callback with
// JSON_INDENT(1) writes it. 0, or -1 where that fails.
int dump_layout(json_t *root, dump_buffer &b) {
    layout_writer writer = {b};
    if (json_is_object(root) && writer.object(root, 0)) return 0;
    b.length = 0;
    return json_dump_callback(root, append_dump, &b, JSON_INDENT(1));
}

// Puts content at the store's path in one step. The caller holds the
// exclusive lock on the file now at the path.
int replace_store(const char *content, size_t size) {
    const store_paths &p = paths();
    const char *next = p.next;
    char fresh[kStorePath];
    // Open for reading too: once renamed, the replacement is the store that
    // the process's next operation locks and reads.
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    unfinished_file_set(UNFINISHED_STORE, next);
    int fd = open(next, kFlags, 0600);
    // Left by a writer that was killed before its rename, or put there by
    // another user, whose file stays in a sticky tmp dir: the store is then
    // written under a fresh name, never waited for.
    if (fd < 0 && errno == EEXIST && (unlink(next) != 0 || (fd = open(next, kFlags, 0600)) < 0)) {
        char *tag = rand_string(8);
        // The length was checked with the paths: the name always fits.
        if (tag &&
            snprintf(fresh, sizeof fresh, "%s.%s", p.store, tag) < static_cast<int>(sizeof fresh)) {
            next = fresh;
            unfinished_file_set(UNFINISHED_STORE, next);
            fd = open(next, kFlags, 0600);
        }
        free(tag);
    }
    struct stat written;
    int rc = fd < 0 || write_all(fd, content, size) != size || fstat(fd, &written) != 0 ? -1 : 0;
    // Disarmed before the rename: once renamed, the name may already be the
    // replacement of the next writer, which a signal must not remove.
    unfinished_file_clear(UNFINISHED_STORE);
    if (rc == 0 && rename(next, p.store) != 0) rc = -1;
    if (rc != 0) {
        if (fd >= 0) {
            close(fd);
            unlink(next);
        }
        return -1;
    }
    // The held descriptor now names the replaced file: the cycle closes it,
    // and with it its lock. The replacement's is kept instead, so that the
    // next operation need not open and examine the store again; it made the
    // file, so the file is its own, and the inode check after its lock still
    // finds out whether the file is still the store.
    kept = {fd, true, written.st_dev, written.st_ino};
    return 0;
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

// Reads a store in the very layout the handler writes (JSON_INDENT(1) of
// objects, integers and strings of printable ASCII without escapes), straight
// into JSON values: a fraction of the cost of the general loader, and text
// read this way is known to be what writing its object back would give. Any
// other text, however valid, is left to the general loader: read() gives up.
struct layout_reader {
    const char *p, *end;

    bool take(char c) {
        if (p == end || *p != c) return false;
        p++;
        return true;
    }
    // A line feed and the indentation of depth.
    bool indent(int depth) {
        if (!take('\n') || end - p < depth) return false;
        for (int i = 0; i < depth; i++)
            if (*p++ != ' ') return false;
        return true;
    }
    bool string(const char **text, size_t *length) {
        if (!take('"')) return false;
        const char *start = p;
        p += json_plain_run(reinterpret_cast<const unsigned char *>(p),
                            reinterpret_cast<const unsigned char *>(end));
        for (; p < end && *p != '"'; p++)
            if (*p < 0x20 || *p > 0x7e || *p == '\\') return false;
        *text = start;
        *length = static_cast<size_t>(p - start);
        return take('"');
    }
    json_t *integer() {
        bool negative = take('-');
        const char *digits = p;
        while (p < end && *p >= '0' && *p <= '9') p++;
        size_t n = static_cast<size_t>(p - digits);
        // As written: no leading zero, no "-0", and well within range.
        if (n == 0 || n > 18 || (digits[0] == '0' && (n > 1 || negative))) return nullptr;
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
        long long value = 0;
        for (const char *d = digits; d < p; d++) value = value * 10 + (*d - '0');
        return json_integer(negative ? -value : value);
    }
    json_t *value(int depth) {
        if (p == end) return nullptr;
        if (*p == '{') return object(depth);
        if (*p == '"') {
            const char *text;
            size_t length;
            return string(&text, &length) ? json_stringn_nocheck(text, length) : nullptr;
        }
        return integer();
    }
    json_t *object(int depth) {
        if (depth > 16 || !take('{')) return nullptr;
        json_t *obj = json_object();
        if (!obj || take('}')) return obj;
        size_t members = 0;
        do {
            const char *key;
            size_t length;
            json_t *member = nullptr;
            // A key written twice cannot come from the writer: its second
            // value takes the first one's place, and the count stands still.
            if (!indent(depth + 1) || !string(&key, &length) || !take(':') || !take(' ') ||
                !(member = value(depth + 1)) ||
                json_object_setn_new_nocheck(obj, key, length, member) != 0 ||
                json_object_size(obj) != ++members) {
                json_decref(obj);
                return nullptr;
            }
        } while (take(','));
        if (!indent(depth) || !take('}')) {
            json_decref(obj);
            return nullptr;
        }
        return obj;
    }
    json_t *read() {
        json_t *root = object(0);
        if (root && p != end) {
            json_decref(root);
            return nullptr;
        }
        return root;
    }
};

// The bytes this process parsed last and the object they gave. canonical:
// they are exactly what writing that object back would give, so a cycle that
// changed nothing has nothing to write.
struct parsed_store {
    char *text = nullptr;
    size_t length = 0;
    size_t flags = 0;
    json_t *root = nullptr;
    bool canonical = false;
};
parsed_store parsed;

void forget_parsed() {
    json_decref(parsed.root);
    free(parsed.text);
    parsed = parsed_store();
}

bool is_parsed(const store_cycle &c, size_t flags) {
    // A strict load also stands for a lenient one; a lenient one for a strict
    // one only when nothing follows the object, as in canonical bytes.
    return parsed.root && parsed.length == c.length &&
           (parsed.flags == flags || parsed.flags == LOAD_STRICT || parsed.canonical) &&
           memcmp(parsed.text, c.text, c.length) == 0;
}

// Keeps text (owned from now on) as the bytes that gave root.
void remember_parsed(char *text, size_t length, size_t flags, json_t *root, bool canonical) {
    json_incref(root); // before the old one goes: it may be the same object
    forget_parsed();
    parsed.text = text;
    parsed.length = length;
    parsed.flags = flags;
    parsed.root = root;
    parsed.canonical = canonical;
}

void remember_parsed(const store_cycle &c, size_t flags, bool canonical) {
    char *copy = static_cast<char *>(malloc(c.length ? c.length : 1));
    if (!copy) {
        forget_parsed();
        return;
    }
    memcpy(copy, c.text, c.length);
    remember_parsed(copy, c.length, flags, c.root, canonical);
}

// Whether the cycle's object is the one kept in parsed.
bool shares_parsed(const store_cycle &c) {
    return c.root && c.root == parsed.root;
}

// The batch of operations under way: from its first operation on it holds
// the lock and the bytes then read; root is the object once an operation
// changed it.
struct batch_state {
    bool open = false;
    bool begun = false;
    bool spoiled = false; // an operation failed half-way
    int fd = -1;
    char *text = nullptr;
    size_t length = 0;
    json_t *root = nullptr;
};
batch_state batch;

} // namespace

store_cycle::~store_cycle() {
    // Changed but not written back (a failure half-way): the kept object no
    // longer matches the bytes.
    if (changed && shares_parsed(*this)) forget_parsed();
    json_decref(root);
    if (in_batch) {
        // What the operation changed before it failed cannot be taken out of
        // the batch's object again.
        if (changed) batch.spoiled = true;
        return; // the descriptor and the bytes are the batch's
    }
    free(text);
    if (fd < 0) return;
    if (fd == kept.fd)
        unlock_file(fd);
    else
        close(fd); // and with it the lock
}

int start_session_file_use(int write) {
    const store_paths &p = paths();
    if (!p.ok) return -1;
    // Private: the records hold the sessions' passwords. O_NONBLOCK: a pipe
    // planted under the name would hold up the open; it changes nothing for
    // the regular file the store is.
    return write ? open(p.store, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)
                 : open(p.store, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

int set_lock_file(int fd, int exclusive) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock_within_limit(fd, &lock, paths().store);
}

namespace {

// Locks the store and, when load is true, reads its bytes into c.
int open_store(store_cycle &c, int write, bool load) {
    struct stat at_path;
    for (;;) {
        // A writer's lock needs a descriptor open for writing.
        if (kept.fd < 0 || (write && !kept.writable)) {
            drop_kept();
            int fd = start_session_file_use(write);
            struct stat held;
            if (fd < 0 || fstat(fd, &held) != 0 || !is_own_file(held)) {
                // Whatever another user put under the store's name (a file,
                // a link, a directory, a pipe) is neither read nor written:
                // nothing of the sessions may reach it. Checked once per
                // descriptor, which stays open from operation to operation.
                if (fd >= 0 || errno != ENOENT)
                    log_tmp_refusal(paths().store, "not a file of the handler's own");
                if (fd >= 0) close(fd);
                return -1;
            }
            kept = {fd, write != 0, held.st_dev, held.st_ino};
        }
        c.fd = kept.fd;
        if (set_lock_file(c.fd, write) < 0) return -1;
        // The lock counts only on the file that is still the store; the path
        // then names the very file held, so its status is the file's.
        if (stat(paths().store, &at_path) == 0 && at_path.st_dev == kept.dev &&
            at_path.st_ino == kept.ino)
            break;
        c.fd = -1;
        drop_kept(); // and with it the lock
    }
    if (!S_ISREG(at_path.st_mode)) return -1;
    if (!load) return 0;
    c.text = read_all(c.fd, at_path.st_size, &c.length);
    return c.text ? 0 : -1;
}

// The object c's bytes give when loaded with flags, or null.
void load_root(store_cycle &c, size_t flags) {
    if (is_parsed(c, flags)) {
        c.root = json_incref(parsed.root);
        return;
    }
    json_arena_scope arena;
    layout_reader reader = {c.text, c.text + c.length};
    if ((c.root = reader.read())) {
        remember_parsed(c, LOAD_STRICT, true);
        return;
    }
    // Loaded strictly first: an object that loads so serves the operations
    // of either kind that come after. The lenient load is then needed only
    // for a file with text after its object.
    size_t loaded_as = LOAD_STRICT;
    c.root = json_loadb(c.text, c.length, LOAD_STRICT, nullptr);
    if (!c.root && flags != LOAD_STRICT) {
        loaded_as = flags;
        c.root = json_loadb(c.text, c.length, flags, nullptr);
    }
    if (c.root && !json_is_object(c.root)) {
        json_decref(c.root);
        c.root = nullptr;
    }
    if (c.root) remember_parsed(c, loaded_as, false);
}

// An operation of the open batch. The first one takes the exclusive lock and
// reads the bytes for all; until one changes the store each loads those bytes
// with its own flags (from the kept object, mostly), afterwards each takes
// the changed object, which is what loading its written bytes would give.
int join_batch(store_cycle &c, bool load, size_t flags) {
    if (!batch.begun) {
        store_cycle first;
        if (open_store(first, 1, true) < 0) return -1;
        batch.fd = first.fd;
        batch.text = first.text;
        batch.length = first.length;
        batch.begun = true;
        first.fd = -1;
        first.text = nullptr;
    }
    c.in_batch = true;
    c.fd = batch.fd;
    c.text = batch.text;
    c.length = batch.length;
    if (!load) return 0;
    if (batch.root)
        c.root = json_incref(batch.root);
    else
        load_root(c, flags);
    return 0;
}

} // namespace

int store_begin(store_cycle &c, int write, bool load, size_t flags) {
    if (batch.open) return join_batch(c, load, flags);
    if (open_store(c, write, load) < 0) return -1;
    if (load) load_root(c, flags);
    return 0;
}

int store_commit(store_cycle &c) {
    bool shared = shares_parsed(c);
    if (c.in_batch) {
        // Written once, as the batch ends.
        if (c.changed) {
            if (shared) forget_parsed();
            json_decref(batch.root);
            batch.root = json_incref(c.root);
            c.changed = false;
        }
        return 0;
    }
    if (!c.changed && shared && parsed.canonical) {
#ifndef NDEBUG
        // A change made past the helpers would be lost here: the test builds
        // make sure there is none.
        char *check = json_dumps(c.root, JSON_INDENT(1));
        if (!check || strlen(check) != c.length || memcmp(check, c.text, c.length) != 0) abort();
        free(check);
#endif
        return 0;
    }
    dump_buffer b = {nullptr, 0, c.length + 256};
    b.data = static_cast<char *>(malloc(b.capacity));
    if (!b.data) return -1;
    int rc = dump_layout(c.root, b);
    // Same bytes: leaving the file alone changes nothing any reader sees.
    bool same = rc == 0 && b.length == c.length && memcmp(b.data, c.text, b.length) == 0;
    if (rc == 0 && !same) rc = replace_store(b.data, b.length);
    if (rc != 0) {
        free(b.data);
        return -1; // a changed object the cycle shares is forgotten as it ends
    }
    // The file now holds exactly what writing root gives: the next operation
    // that finds these bytes takes root back without a parse.
    remember_parsed(b.data, b.length, LOAD_STRICT, c.root, true);
    c.changed = false;
    return 0;
}

char *store_dumps(json_t *root, size_t *length) {
    dump_buffer b = {static_cast<char *>(malloc(256)), 0, 256};
    if (!b.data || dump_layout(root, b) != 0 || append_dump("", 1, &b) != 0) {
        free(b.data);
        return nullptr;
    }
    *length = b.length - 1;
    return b.data;
}

store_batch::store_batch() {
    if (!batch.open) {
        batch = batch_state();
        batch.open = true;
        own = true;
    }
}

store_batch::~store_batch() {
    end();
}

int store_batch::end() {
    if (!own) return 0;
    own = false;
    // The batch's lock, bytes and object go with this cycle.
    store_cycle c;
    c.fd = batch.fd;
    c.text = batch.text;
    c.length = batch.length;
    c.root = batch.root;
    c.changed = batch.root != nullptr;
    bool spoiled = batch.spoiled;
    batch = batch_state();
    if (spoiled) {
        c.changed = false;
        return -1;
    }
    return c.changed ? store_commit(c) : 0;
}

int store_int(json_t *obj, const char *key) {
    return static_cast<int>(json_integer_value(json_object_get(obj, key)));
}

json_t *store_record(json_t *root, const char *group, const char *key) {
    json_t *record = json_object_get(json_object_get(root, group), key);
    return json_is_object(record) ? record : nullptr;
}

int store_set(store_cycle &c, json_t *obj, const char *key, json_t *value) {
    if (!value) return -1;
    json_t *old = json_object_get(obj, key);
    if (old && json_equal(old, value)) {
        json_decref(value);
        return 0;
    }
    c.changed = true;
    return json_object_set_new(obj, key, value);
}

int store_set_int(store_cycle &c, json_t *obj, const char *key, long long value) {
    return store_set(c, obj, key, json_integer(value));
}

int store_set_text(store_cycle &c, json_t *obj, const char *key, const char *text) {
    return store_set(c, obj, key, json_string(text));
}

void store_del(store_cycle &c, json_t *obj, const char *key) {
    if (json_object_del(obj, key) == 0) c.changed = true;
}

void store_replace_root(store_cycle &c, json_t *root) {
    json_decref(c.root);
    c.root = root;
    c.changed = true;
}

int init_auth_obj() {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_STRICT) < 0) return -1;
    if (json_object_size(c.root) == 0) {
        store_replace_root(c, json_object());
        struct sysinfo info;
        if (!c.root || sysinfo(&info) != 0) return -1;
        char uptime[24];
        snprintf(uptime, sizeof uptime, "%ld", static_cast<long>(info.uptime));
        if (store_set_text(c, c.root, "time_create_sec", uptime) != 0) return -1;
    }
    static const char *const kGroups[] = {"auth_session", "ip_session"};
    for (const char *group : kGroups)
        if (!json_is_object(json_object_get(c.root, group)) &&
            store_set(c, c.root, group, json_object()) != 0)
            return -1;
    return store_commit(c);
}

bool is_session_number(const char *text) {
    constexpr size_t kMaxLength = 64;
    size_t n = 0;
    for (; text && text[n]; n++) {
        char ch = text[n];
        bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!allowed || n == kMaxLength) return false;
    }
    return n > 0;
}

int create_auth_session(const char *id) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0) return -1;
    json_t *sessions = json_object_get(c.root, "auth_session");
    // The count that resets the store is taken at the end of each request,
    // so requests that run at once all pass the reset before any of them is
    // counted: the limit is held here, where the records are made.
    if (json_object_size(sessions) >= static_cast<size_t>(STORE_RESET_SESSIONS)) return -1;
    // A key that is not UTF-8 is refused here: written out, it would make
    // the whole store unloadable.
    if (!json_is_object(sessions) || !id || store_set(c, sessions, id, json_object()) != 0)
        return -1;
    return store_commit(c);
}

int remove_auth_session(const char *id) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root) return -1;
    json_t *sessions = json_object_get(c.root, "auth_session");
    if (!id || !store_record(c.root, "auth_session", id)) return 0;
    store_del(c, sessions, id);
    return store_commit(c);
}

int move_auth_session(const char *id, const char *to) {
    store_cycle c;
    if (store_begin(c, 1, true, LOAD_FIRST_VALUE) < 0 || !c.root) return -1;
    json_t *sessions = json_object_get(c.root, "auth_session");
    json_t *record = id && to ? store_record(c.root, "auth_session", id) : nullptr;
    if (!record) return 0;
    json_incref(record);
    store_del(c, sessions, id);
    if (store_set(c, sessions, to, record) != 0 || store_commit(c) != 0) return -1;
    return 1;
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
    if (store_set_int(c, record, "acl_status", status == 1 ? 1 : 0) != 0) return -1;
    return store_commit(c);
}
