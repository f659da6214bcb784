// Stand-in for the closed daemon client libraries (libtorvad_client and
// libwebglue): the operations of daemon/daemon.h over a simulated device whose
// state is one JSON file. The contract (locations, members of the state file,
// behaviour of each operation, journal format) is the page "The simulated
// device" (device-standin.md); everything here is internal to this file.
//
// State file: $ZEZEZ_DEVICE, or "zezez-device.json" in $ZEZEZ_TMPDIR (default
// /tmp); a missing file is the empty object. It is read once per process,
// lazily, under a shared fcntl lock, and kept in memory; reads never reload it.
// Every write or delete opens the file, takes an exclusive fcntl lock, reloads
// it, applies the change, saves it (JSON indented by 2, followed by a line feed)
// and releases the lock; the reloaded state then replaces the in-memory copy.
// Only descriptor-based calls touch the file while it is locked, since closing
// any descriptor of the file would drop the process's lock.
//
// Journal: when the state names one, every operation appends one line of
// compact JSON, {"op":NAME,"args":[...],"login":LOGIN,"client":TAG}, with one
// write(2) on a descriptor opened with O_APPEND.
//
// Texts handed out (answer data, record fields) are copies kept in a
// process-wide arena that is never freed, so they stay valid (and reachable)
// until the process ends whatever happens to the state afterwards.
//
// Written like the handler: C library and jansson only, so that it links
// without a C++ runtime.
#include "core/fd_util.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "daemon/daemon.h"
#include "daemon/standin_testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Arena of handed-out texts and record lists ----------------------------

struct alignas(max_align_t) arena_block {
    arena_block *next;
};

// Never freed: the blocks stay reachable from here until the process ends.
arena_block *arena_head = nullptr;

void *arena_alloc(size_t size) {
    if (size > SIZE_MAX - sizeof(arena_block)) return nullptr;
    auto *block = static_cast<arena_block *>(malloc(sizeof(arena_block) + size));
    if (!block) return nullptr;
    block->next = arena_head;
    arena_head = block;
    return block + 1;
}

char *arena_strdup(const char *text, size_t length) {
    auto *copy = static_cast<char *>(arena_alloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// ---- Process state ----------------------------------------------------------

struct process_state {
    bool located = false;
    char *path = nullptr;   // the state file; null when there was no memory for its name
    size_t dir_length = 0;  // of its directory with the trailing '/'; 0 for the working directory
    json_t *root = nullptr; // the in-memory copy; null until loaded
    char *login = nullptr;  // the identity in force; null when not set
    char *password = nullptr;
    bool has_client = false;
    int client = 0;
    json_t *message_reads = nullptr;   // message id in decimal -> reads so far
    json_t *procedure_calls = nullptr; // procedure in decimal -> calls so far
    // The firmware image being received: kept open from chunk to chunk.
    char *image_path = nullptr;
    int image_fd = -1;
};

// Constant-initialised and with nothing to destroy, so the process's exit
// handlers may still call in.
process_state state;

// A new text in printf form; null when memory is short.
__attribute__((format(printf, 1, 2))) char *new_text(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0) text = nullptr;
    va_end(ap);
    return text;
}

struct decimal_text {
    char text[12];
};

// Written by hand: snprintf would cost more than the rest of a firmware chunk's call.
decimal_text decimal(int number) {
    decimal_text d;
    char reversed[10];
    size_t n = 0, i = 0;
    unsigned int rest =
        number < 0 ? 0u - static_cast<unsigned int>(number) : static_cast<unsigned int>(number);
    do {
        reversed[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest);
    if (number < 0) d.text[i++] = '-';
    while (n) d.text[i++] = reversed[--n];
    d.text[i] = '\0';
    return d;
}

// Counts one more read or call of id in counts; returns how many came before.
size_t count_call(json_t **counts, int id) {
    if (!*counts) *counts = json_object();
    decimal_text key = decimal(id);
    // Counted in place: a firmware image is thousands of calls of one id.
    if (json_t *count = json_object_get(*counts, key.text)) {
        json_int_t before = json_integer_value(count);
        json_integer_set(count, before + 1);
        return static_cast<size_t>(before);
    }
    json_object_set_new(*counts, key.text, json_integer(1));
    return 0;
}

void locate() {
    if (state.located) return;
    state.located = true;
    const char *device = getenv("ZEZEZ_DEVICE");
    if (device && *device) {
        state.path = strdup(device);
    } else {
        const char *tmpdir = getenv("ZEZEZ_TMPDIR");
        if (!tmpdir || !*tmpdir) tmpdir = "/tmp";
        const char *slash = tmpdir[strlen(tmpdir) - 1] == '/' ? "" : "/";
        state.path = new_text("%s%szezez-device.json", tmpdir, slash);
    }
    const char *last = state.path ? strrchr(state.path, '/') : nullptr;
    state.dir_length = last ? static_cast<size_t>(last - state.path) + 1 : 0;
}

// A path named in the state, as a new text: relative ones resolve against the
// state file's directory. Null when the member is not a non-empty text.
char *state_path_member(const char *member) {
    const char *value = json_string_value(json_object_get(state.root, member));
    if (!value || !*value) return nullptr;
    if (value[0] == '/') return strdup(value);
    return new_text("%.*s%s", static_cast<int>(state.dir_length), state.path, value);
}

bool lock_fd(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    while (fcntl(fd, F_SETLKW, &lock) != 0)
        if (errno != EINTR) return false;
    return true;
}

bool is_blank(const char *text, size_t length) {
    for (size_t i = 0; i < length; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return false;
    return true;
}

// Reads the whole state file from fd with one read. Returns the root object, or
// null when the file holds something that is not a JSON object. An empty file is {}.
json_t *read_state_fd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? json_object() : nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) return json_object();
    char *buffer = static_cast<char *>(malloc(size));
    if (!buffer) return nullptr;
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    json_t *root = nullptr;
    if (is_blank(buffer, got)) {
        root = json_object();
    } else {
        root = json_text_load(buffer, got);
        if (root && !json_is_object(root)) {
            json_decref(root);
            root = nullptr;
        }
    }
    free(buffer);
    return root;
}

// The in-memory copy, loaded on first use. A missing or unreadable file is {}.
json_t *loaded_root() {
    if (state.root) return state.root;
    locate();
    int fd = state.path ? open(state.path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        lock_fd(fd, F_RDLCK);
        state.root = read_state_fd(fd);
        close(fd); // releases the lock
    }
    if (!state.root) state.root = json_object();
    return state.root;
}

// value as JSON text with a line feed after it, as a new text of *length
// bytes; null when it cannot be written.
char *dumped_line(const json_t *value, size_t flags, size_t *length) {
    char *text = json_dumps(value, flags);
    if (!text) return nullptr;
    size_t n = strlen(text);
    auto *line = static_cast<char *>(realloc(text, n + 2));
    if (!line) {
        free(text);
        return nullptr;
    }
    line[n] = '\n';
    line[n + 1] = '\0';
    *length = n + 1;
    return line;
}

void save_state_fd(int fd, json_t *root) {
    size_t length = 0;
    char *text = dumped_line(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER, &length);
    if (!text) return;
    if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) write_all(fd, text, length);
    free(text);
}

// A change of the device state: applies it to root and returns whether it
// changed anything.
using state_change = bool (*)(json_t *root, const void *change);

// Applies a change to the device state under the exclusive lock of the state
// file: reload, change, save. The file is created when create is set (writes;
// a delete of a missing file has nothing to remove). When the file cannot be
// opened or does not hold a JSON object, the change only reaches the in-memory
// copy and the file is left as it is.
void modify_state(bool create, state_change apply, const void *change) {
    locate();
    json_t *fresh = nullptr;
    int fd = state.path ? open(state.path, O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644) : -1;
    if (fd >= 0) {
        lock_fd(fd, F_WRLCK);
        fresh = read_state_fd(fd);
        if (fresh && apply(fresh, change)) save_state_fd(fd, fresh);
        close(fd); // releases the lock
    }
    if (!fresh) {
        fresh = json_deep_copy(loaded_root());
        if (!fresh) fresh = json_object();
        apply(fresh, change);
    }
    json_decref(state.root);
    state.root = fresh;
}

// ---- JSON values ------------------------------------------------------------

// A text as a JSON string (null for a null pointer). Bytes that are not valid
// UTF-8, which JSON cannot carry, become U+FFFD.
json_t *text_value(const char *text) {
    if (!text) return json_null();
    if (json_t *value = json_string(text)) return value;
    size_t length = strlen(text);
    // Each byte becomes at most the three bytes of U+FFFD.
    if (length > (SIZE_MAX - 1) / 3) return nullptr;
    auto *clean = static_cast<char *>(malloc(3 * length + 1));
    if (!clean) return nullptr;
    size_t used = 0;
    auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + length;
    while (p < end) {
        size_t n = *p < 0x80 ? 1 : utf8_length(p, end);
        if (n == 0) {
            memcpy(clean + used, "\xEF\xBF\xBD", 3);
            used += 3;
            ++p;
        } else {
            memcpy(clean + used, p, n);
            used += n;
            p += n;
        }
    }
    clean[used] = '\0';
    json_t *value = json_string(clean);
    free(clean);
    return value;
}

// A value of the state as a text handed out: strings as they are, null as a
// null pointer, integers in decimal, anything else as compact JSON.
char *handed_text(const json_t *value) {
    if (!value || json_is_null(value)) return nullptr;
    if (json_is_string(value))
        return arena_strdup(json_string_value(value), strlen(json_string_value(value)));
    char *dumped = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    if (!dumped) return nullptr;
    char *copy = arena_strdup(dumped, strlen(dumped));
    free(dumped);
    return copy;
}

// The field array that the daemon is told about: size / 4 entries.
size_t field_count(int size) {
    return size > 0 ? static_cast<size_t>(size) / 4 : 0;
}

json_t *fields_value(char **fields, int size) {
    if (!fields) return json_null();
    json_t *array = json_array();
    for (size_t i = 0, n = field_count(size); i < n; ++i)
        json_array_append_new(array, text_value(fields[i]));
    return array;
}

// An entry of a member holding either one value or an array of successive
// values: the count-th one, the last one repeating. Null for an empty array.
json_t *successive(json_t *entry, size_t count) {
    if (!json_is_array(entry)) return entry;
    size_t size = json_array_size(entry);
    if (size == 0) return nullptr;
    return json_array_get(entry, count < size ? count : size - 1);
}

// ---- Journal ----------------------------------------------------------------

// The journal's path (a new text) when the state names one, else null: the
// arguments of a line are built only then.
char *journal_path() {
    loaded_root();
    return state_path_member("journal");
}

// Appends one line for the operation under the identity and tag in force, with
// one write(2). Takes path and args.
void journal(char *path, const char *op, json_t *args) {
    json_t *line = json_object();
    json_object_set_new(line, "op", json_string(op));
    json_object_set_new(line, "args", args);
    json_object_set_new(line, "login", text_value(state.login));
    json_object_set_new(line, "client",
                        state.has_client ? json_integer(state.client) : json_null());
    size_t length = 0;
    char *text = dumped_line(line, JSON_COMPACT | JSON_PRESERVE_ORDER, &length);
    json_decref(line);
    int fd = text ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (fd >= 0) {
        ssize_t written;
        do written = write(fd, text, length);
        while (written < 0 && errno == EINTR);
        close(fd);
    }
    free(text);
    free(path);
}

// ---- Identity and objects ---------------------------------------------------

bool identity_matches() {
    if (!state.login || !state.password) return false;
    json_t *accounts = json_object_get(loaded_root(), "accounts");
    size_t i;
    json_t *account;
    json_array_foreach(accounts, i, account) {
        const char *login = json_string_value(json_object_get(account, "login"));
        const char *password = json_string_value(json_object_get(account, "password"));
        if (login && password && strcmp(state.login, login) == 0 &&
            strcmp(state.password, password) == 0)
            return true;
    }
    return false;
}

json_t *find_object(json_t *root, int id) {
    json_t *object = json_object_get(json_object_get(root, "objects"), decimal(id).text);
    return json_is_object(object) ? object : nullptr;
}

// The object, created (with the "objects" member) when missing.
json_t *find_or_create_object(json_t *root, int id) {
    json_t *objects = json_object_get(root, "objects");
    if (!json_is_object(objects)) {
        objects = json_object();
        json_object_set_new(root, "objects", objects);
    }
    decimal_text key = decimal(id);
    json_t *object = json_object_get(objects, key.text);
    if (!json_is_object(object)) {
        object = json_object();
        json_object_set_new(objects, key.text, object);
    }
    return object;
}

json_t *object_records(json_t *object, bool create) {
    json_t *records = json_object_get(object, "records");
    if (!json_is_array(records) && create) {
        records = json_array();
        json_object_set_new(object, "records", records);
    }
    return json_is_array(records) ? records : nullptr;
}

// A status member as the daemon reports it: 20 unless it says otherwise.
int32_t status_of(json_t *holder) {
    json_t *status = json_object_get(holder, "status");
    return json_is_integer(status) ? static_cast<int32_t>(json_integer_value(status)) : DAEMON_OK;
}

// The object's answer: its status (20 by default) and data; status 0 and no
// data when the object is not listed.
void answer_object(json_t *object, daemon_answer *answer) {
    if (!answer) return;
    answer->status = object ? status_of(object) : 0;
    answer->data = object ? handed_text(json_object_get(object, "data")) : nullptr;
}

struct record_change {
    int id;
    int pos;
    char **fields; // null: the JSON form, extra is the object's data
    int size;
    const char *extra;
};

// Removes record pos of object id when it exists.
bool delete_record(json_t *root, const void *change) {
    auto *c = static_cast<const record_change *>(change);
    json_t *records = object_records(find_object(root, c->id), false);
    if (!records || c->pos < 0 || static_cast<size_t>(c->pos) >= json_array_size(records))
        return false;
    json_array_remove(records, static_cast<size_t>(c->pos));
    return true;
}

bool write_record(json_t *root, const void *change) {
    auto *c = static_cast<const record_change *>(change);
    json_t *object = find_or_create_object(root, c->id);
    if (!c->fields) {
        json_object_set_new(object, "data", text_value(c->extra));
        return true;
    }
    json_t *record = json_array();
    for (size_t i = 0, n = field_count(c->size); i < n; ++i)
        json_array_append_new(record, text_value(c->fields[i]));
    json_t *records = object_records(object, true);
    if (c->pos >= 0 && static_cast<size_t>(c->pos) < json_array_size(records))
        json_array_set_new(records, static_cast<size_t>(c->pos), record);
    else
        json_array_append_new(records, record);
    return true;
}

void append_firmware(bool first, const unsigned char *data, size_t length) {
    char *path = state_path_member("firmware_image");
    if (!path) return;
    if (first || state.image_fd < 0 || !state.image_path || strcmp(path, state.image_path) != 0) {
        if (state.image_fd >= 0) close(state.image_fd);
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (first ? O_TRUNC : 0);
        state.image_fd = open(path, flags, 0644);
        free(state.image_path);
        state.image_path = path;
        if (state.image_fd < 0) return;
    } else {
        free(path);
    }
    write_all(state.image_fd, reinterpret_cast<const char *>(data), length);
}

// Copies source to the name of the configuration file in the tmp dir, through
// a fresh name beside it. Kept out of lay_out_backup, which every procedure
// call runs: its buffers would otherwise take pages of stack in every request.
__attribute__((noinline)) int copy_backup(const char *source) {
    char target[1024], fresh[1040];
    if (tmp_path(target, sizeof target, CONFIG_XML_NAME) != 0) return 0;
    snprintf(fresh, sizeof fresh, "%s.new", target);
    fd_guard in(open(source, O_RDONLY | O_CLOEXEC));
    fd_guard out(open(fresh, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool whole = in.fd >= 0 && out.fd >= 0;
    char chunk[4096];
    for (ssize_t n; whole && (n = read(in.fd, chunk, sizeof chunk)) != 0;)
        whole = n > 0 && write_all(out.fd, chunk, static_cast<size_t>(n)) == static_cast<size_t>(n);
    if (whole && rename(fresh, target) == 0) return DAEMON_OK;
    if (out.fd >= 0) unlink(fresh);
    return 0;
}

// The demo's backup maker. On a device another component writes a fresh
// configuration backup into the tmp dir when the interface asks for one; the
// state member "backup", {"procedure": N, "file": PATH}, makes procedure N copy
// PATH there. Written beside and renamed over, so a download never sends half
// a file. The procedure's result, 20, or 0 when nothing could be laid out;
// -1 when N is not the backup procedure.
int lay_out_backup(int proc) {
    json_t *backup = json_object_get(loaded_root(), "backup");
    json_t *number = json_object_get(backup, "procedure");
    const char *file = json_string_value(json_object_get(backup, "file"));
    if (!json_is_integer(number) || json_integer_value(number) != proc) return -1;
    if (!file || !*file) return 0;
    char *source = file[0] == '/'
                       ? strdup(file)
                       : new_text("%.*s%s", static_cast<int>(state.dir_length), state.path, file);
    int result = source ? copy_backup(source) : 0;
    free(source);
    return result;
}

// A text kept by the stand-in, replaced by a copy of text (null stays null).
void keep_text(char **kept, const char *text) {
    free(*kept);
    *kept = text ? strdup(text) : nullptr;
}

} // namespace

// ---- The operations ---------------------------------------------------------

int ReadFromDaemon(int id, daemon_answer *answer) {
    json_t *entry = json_object_get(json_object_get(loaded_root(), "messages"), decimal(id).text);
    int result = 0;
    if (entry && !(json_is_array(entry) && json_array_size(entry) == 0)) {
        json_t *message = successive(entry, count_call(&state.message_reads, id));
        if (json_is_object(message)) {
            if (answer) {
                answer->status = status_of(message);
                answer->data = handed_text(json_object_get(message, "data"));
            }
            result = 1;
        }
    } else if (id == 187) {
        if (answer) {
            answer->status = identity_matches() ? DAEMON_OK : 58;
            answer->data = nullptr;
        }
        result = 1;
    }
    if (char *path = journal_path()) journal(path, "ReadFromDaemon", json_pack("[i]", id));
    return result;
}

daemon_records *ReadFromDaemonEx(int id, int size, daemon_answer *answer, int *out) {
    json_t *object = find_object(loaded_root(), id);
    answer_object(object, answer);
    daemon_records *list = nullptr;
    if (object) {
        json_t *records = object_records(object, false);
        size_t count = records ? json_array_size(records) : 0;
        size_t width = field_count(size);
        void *memory = arena_alloc(sizeof(daemon_records));
        char **fields = nullptr;
        if (memory && (width == 0 || count <= SIZE_MAX / sizeof(char *) / width))
            fields = static_cast<char **>(arena_alloc(count * width * sizeof(char *) + 1));
        if (memory && fields && count <= INT32_MAX) {
            for (size_t r = 0; r < count; ++r) {
                json_t *record = json_array_get(records, r);
                for (size_t f = 0; f < width; ++f)
                    fields[r * width + f] = handed_text(json_array_get(record, f));
            }
            list = static_cast<daemon_records *>(memory);
            list->fields = fields;
            list->count = static_cast<int32_t>(count);
        }
    }
    if (out) *out = list ? list->count : 0;
    if (char *path = journal_path()) journal(path, "ReadFromDaemonEx", json_pack("[ii]", id, size));
    return list;
}

int WriteToDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                    const char *extra) {
    record_change change = {id, pos, fields, size, extra};
    modify_state(true, write_record, &change);
    answer_object(find_object(state.root, id), answer);
    if (char *path = journal_path())
        journal(path, "WriteToDaemonEx",
                json_pack("[iioio]", id, pos, fields_value(fields, size), size, text_value(extra)));
    return 1;
}

int DeleteOnDaemon(int id, int pos, daemon_answer *answer, int *out) {
    record_change change = {id, pos, nullptr, 0, nullptr};
    modify_state(false, delete_record, &change);
    answer_object(find_object(state.root, id), answer);
    if (char *path = journal_path()) journal(path, "DeleteOnDaemon", json_pack("[ii]", id, pos));
    return 1;
}

int DeleteOnDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                     const char *extra) {
    record_change change = {id, pos, fields, size, extra};
    if (fields) modify_state(false, delete_record, &change);
    answer_object(find_object(loaded_root(), id), answer);
    if (char *path = journal_path())
        journal(path, "DeleteOnDaemonEx",
                json_pack("[iioio]", id, pos, fields_value(fields, size), size, text_value(extra)));
    return 1;
}

int CallRPC(int proc, const void *data, int length, int flags) {
    json_t *entry =
        json_object_get(json_object_get(loaded_root(), "procedures"), decimal(proc).text);
    json_t *value = successive(entry, count_call(&state.procedure_calls, proc));
    int result = json_is_integer(value) ? static_cast<int>(json_integer_value(value))
                                        : (proc == 13 ? DAEMON_OK : 0);
    int backup = lay_out_backup(proc);
    if (backup >= 0 && !json_is_integer(value)) result = backup;

    firmware_chunk chunk = {0, 0};
    bool is_chunk = proc == 13 && data && length >= static_cast<int>(sizeof chunk);
    if (is_chunk) {
        memcpy(&chunk, data, sizeof chunk);
        chunk.data_length = ntohl(chunk.data_length);
        if (result == DAEMON_OK) {
            size_t available = static_cast<size_t>(length) - sizeof chunk;
            size_t bytes = chunk.data_length < available ? chunk.data_length : available;
            append_firmware(chunk.first_chunk == 1,
                            static_cast<const unsigned char *>(data) + sizeof chunk, bytes);
        }
    }
    if (char *path = journal_path()) {
        json_t *argument;
        if (proc != 13)
            argument = text_value(static_cast<const char *>(data));
        else if (is_chunk)
            argument =
                json_pack("{sIsI}", "first_chunk", static_cast<json_int_t>(chunk.first_chunk),
                          "data_length", static_cast<json_int_t>(chunk.data_length));
        else
            argument = json_null();
        journal(path, "CallRPC", json_pack("[ioii]", proc, argument, length, flags));
    }
    return result;
}

void CallRPCNonBlocking(int proc, const char *data) {
    if (char *path = journal_path())
        journal(path, "CallRPCNonBlocking", json_pack("[io]", proc, text_value(data)));
}

int get_auth_state() {
    int result = identity_matches() ? 1 : 0;
    if (char *path = journal_path()) journal(path, "get_auth_state", json_array());
    return result;
}

// The journal line of these two carries the identity and tag from before the call.
void set_auth_data(const char *login, const char *password) {
    if (char *path = journal_path())
        journal(path, "set_auth_data", json_pack("[o]", text_value(login)));
    keep_text(&state.login, login);
    keep_text(&state.password, password);
}

void set_resident_client(int tag) {
    if (char *path = journal_path()) journal(path, "set_resident_client", json_pack("[i]", tag));
    state.has_client = true;
    state.client = tag;
}

void daemon_standin_reset() {
    if (state.image_fd >= 0) close(state.image_fd);
    json_decref(state.root);
    json_decref(state.message_reads);
    json_decref(state.procedure_calls);
    free(state.path);
    free(state.login);
    free(state.password);
    free(state.image_path);
    state = process_state();
}
