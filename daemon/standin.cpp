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
#include "core/json_text.h"
#include "daemon/daemon.h"
#include "daemon/standin_testing.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jansson.h>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// ---- Arena of handed-out texts and record lists ----------------------------

struct alignas(std::max_align_t) arena_block {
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
    std::string path;       // the state file
    std::string dir;        // its directory with a trailing '/', or "" for the working directory
    json_t *root = nullptr; // the in-memory copy; null until loaded
    std::optional<std::string> login, password;
    std::optional<int> client;
    std::map<int, size_t> message_reads;
    std::map<int, size_t> procedure_calls;
    // The firmware image being received: kept open from chunk to chunk.
    std::string image_path;
    int image_fd = -1;
};

// Never destroyed, so that the process's exit handlers may still call in.
process_state *state = nullptr;

process_state &ps() {
    if (!state) state = new process_state();
    return *state;
}

void locate(process_state &s) {
    if (s.located) return;
    s.located = true;
    const char *device = getenv("ZEZEZ_DEVICE");
    if (device && *device) {
        s.path = device;
    } else {
        const char *tmpdir = getenv("ZEZEZ_TMPDIR");
        s.path = tmpdir && *tmpdir ? tmpdir : "/tmp";
        if (s.path.back() != '/') s.path += '/';
        s.path += "zezez-device.json";
    }
    size_t slash = s.path.rfind('/');
    s.dir = slash == std::string::npos ? std::string() : s.path.substr(0, slash + 1);
}

// A path named in the state: relative ones resolve against the state file's directory.
std::optional<std::string> state_path_member(process_state &s, const char *member) {
    const char *value = json_string_value(json_object_get(s.root, member));
    if (!value || !*value) return std::nullopt;
    if (value[0] == '/') return std::string(value);
    return s.dir + value;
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
json_t *loaded_root(process_state &s) {
    if (s.root) return s.root;
    locate(s);
    int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        lock_fd(fd, F_RDLCK);
        s.root = read_state_fd(fd);
        close(fd); // releases the lock
    }
    if (!s.root) s.root = json_object();
    return s.root;
}

bool write_all(int fd, const char *data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void save_state_fd(int fd, json_t *root) {
    char *text = json_dumps(root, JSON_INDENT(2) | JSON_PRESERVE_ORDER);
    if (!text) return;
    std::string content(text);
    free(text);
    content += '\n';
    if (ftruncate(fd, 0) != 0) return;
    if (lseek(fd, 0, SEEK_SET) != 0) return;
    write_all(fd, content.data(), content.size());
}

// Applies a change to the device state under the exclusive lock of the state
// file: reload, change, save. change(root) returns whether it changed anything.
// The file is created when create is set (writes; a delete of a missing file
// has nothing to remove). When the file cannot be opened or does not hold a
// JSON object, the change only reaches the in-memory copy and the file is left
// as it is.
template <typename Change> void modify_state(process_state &s, bool create, Change change) {
    locate(s);
    json_t *fresh = nullptr;
    int fd = open(s.path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd >= 0) {
        lock_fd(fd, F_WRLCK);
        fresh = read_state_fd(fd);
        if (fresh && change(fresh)) save_state_fd(fd, fresh);
        close(fd); // releases the lock
    }
    if (!fresh) {
        fresh = json_deep_copy(loaded_root(s));
        if (!fresh) fresh = json_object();
        change(fresh);
    }
    json_decref(s.root);
    s.root = fresh;
}

// ---- JSON values ------------------------------------------------------------

// A text as a JSON string (null for a null pointer). Bytes that are not valid
// UTF-8, which JSON cannot carry, become U+FFFD.
json_t *text_value(const char *text) {
    if (!text) return json_null();
    if (json_t *value = json_string(text)) return value;
    std::string clean;
    auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + strlen(text);
    while (p < end) {
        size_t n = *p < 0x80 ? 1 : utf8_length(p, end);
        if (n == 0) {
            clean += "\xEF\xBF\xBD";
            ++p;
        } else {
            clean.append(reinterpret_cast<const char *>(p), n);
            p += n;
        }
    }
    return json_string(clean.c_str());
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

json_t *optional_text(const std::optional<std::string> &text) {
    return text ? text_value(text->c_str()) : json_null();
}

json_t *optional_int(const std::optional<int> &number) {
    return number ? json_integer(*number) : json_null();
}

std::string decimal(int number) {
    return std::to_string(number);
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

// The identity and tag in force when an operation is called.
struct call_context {
    std::optional<std::string> login;
    std::optional<int> client;
};

call_context context_now(const process_state &s) {
    return {s.login, s.client};
}

// Appends one line for the operation when the state names a journal; make_args
// builds the arguments only then.
template <typename MakeArgs>
void journal(process_state &s, const char *op, const call_context &context, MakeArgs make_args) {
    loaded_root(s);
    std::optional<std::string> path = state_path_member(s, "journal");
    if (!path) return;
    json_t *line = json_object();
    json_object_set_new(line, "op", json_string(op));
    json_object_set_new(line, "args", make_args());
    json_object_set_new(line, "login", optional_text(context.login));
    json_object_set_new(line, "client", optional_int(context.client));
    char *text = json_dumps(line, JSON_COMPACT | JSON_PRESERVE_ORDER);
    json_decref(line);
    if (!text) return;
    std::string content(text);
    free(text);
    content += '\n';
    int fd = open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written;
    do written = write(fd, content.data(), content.size());
    while (written < 0 && errno == EINTR);
    close(fd);
}

// ---- Identity and objects ---------------------------------------------------

bool identity_matches(process_state &s) {
    if (!s.login || !s.password) return false;
    json_t *accounts = json_object_get(loaded_root(s), "accounts");
    size_t i;
    json_t *account;
    json_array_foreach(accounts, i, account) {
        const char *login = json_string_value(json_object_get(account, "login"));
        const char *password = json_string_value(json_object_get(account, "password"));
        if (login && password && *s.login == login && *s.password == password) return true;
    }
    return false;
}

json_t *find_object(json_t *root, int id) {
    json_t *object = json_object_get(json_object_get(root, "objects"), decimal(id).c_str());
    return json_is_object(object) ? object : nullptr;
}

// The object, created (with the "objects" member) when missing.
json_t *find_or_create_object(json_t *root, int id) {
    json_t *objects = json_object_get(root, "objects");
    if (!json_is_object(objects)) {
        objects = json_object();
        json_object_set_new(root, "objects", objects);
    }
    std::string key = decimal(id);
    json_t *object = json_object_get(objects, key.c_str());
    if (!json_is_object(object)) {
        object = json_object();
        json_object_set_new(objects, key.c_str(), object);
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

// The object's answer: its status (20 by default) and data; status 0 and no
// data when the object is not listed.
void answer_object(json_t *object, daemon_answer *answer) {
    if (!answer) return;
    if (!object) {
        answer->status = 0;
        answer->data = nullptr;
        return;
    }
    json_t *status = json_object_get(object, "status");
    answer->status =
        json_is_integer(status) ? static_cast<int32_t>(json_integer_value(status)) : DAEMON_OK;
    answer->data = handed_text(json_object_get(object, "data"));
}

// Removes record pos of object id when it exists.
void delete_record(process_state &s, int id, int pos) {
    modify_state(s, false, [&](json_t *root) {
        json_t *records = object_records(find_object(root, id), false);
        if (!records || pos < 0 || static_cast<size_t>(pos) >= json_array_size(records))
            return false;
        json_array_remove(records, static_cast<size_t>(pos));
        return true;
    });
}

void append_firmware(process_state &s, bool first, const unsigned char *data, size_t length) {
    std::optional<std::string> path = state_path_member(s, "firmware_image");
    if (!path) return;
    if (first || s.image_fd < 0 || *path != s.image_path) {
        if (s.image_fd >= 0) close(s.image_fd);
        int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (first ? O_TRUNC : 0);
        s.image_fd = open(path->c_str(), flags, 0644);
        s.image_path = *path;
        if (s.image_fd < 0) return;
    }
    write_all(s.image_fd, reinterpret_cast<const char *>(data), length);
}

} // namespace

// ---- The operations ---------------------------------------------------------

int ReadFromDaemon(int id, daemon_answer *answer) {
    process_state &s = ps();
    call_context context = context_now(s);
    json_t *messages = json_object_get(loaded_root(s), "messages");
    json_t *entry = json_object_get(messages, decimal(id).c_str());
    int result = 0;
    if (entry && !(json_is_array(entry) && json_array_size(entry) == 0)) {
        json_t *message = successive(entry, s.message_reads[id]++);
        if (json_is_object(message)) {
            if (answer) {
                json_t *status = json_object_get(message, "status");
                answer->status = json_is_integer(status)
                                     ? static_cast<int32_t>(json_integer_value(status))
                                     : DAEMON_OK;
                answer->data = handed_text(json_object_get(message, "data"));
            }
            result = 1;
        }
    } else if (id == 187) {
        if (answer) {
            answer->status = identity_matches(s) ? DAEMON_OK : 58;
            answer->data = nullptr;
        }
        result = 1;
    }
    journal(s, "ReadFromDaemon", context, [&] { return json_pack("[i]", id); });
    return result;
}

daemon_records *ReadFromDaemonEx(int id, int size, daemon_answer *answer, int *out) {
    process_state &s = ps();
    call_context context = context_now(s);
    json_t *object = find_object(loaded_root(s), id);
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
            list = new (memory) daemon_records();
            list->fields = fields;
            list->count = static_cast<int32_t>(count);
        }
    }
    if (out) *out = list ? list->count : 0;
    journal(s, "ReadFromDaemonEx", context, [&] { return json_pack("[ii]", id, size); });
    return list;
}

int WriteToDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                    const char *extra) {
    process_state &s = ps();
    call_context context = context_now(s);
    modify_state(s, true, [&](json_t *root) {
        json_t *object = find_or_create_object(root, id);
        if (!fields) {
            json_object_set_new(object, "data", text_value(extra));
            return true;
        }
        json_t *record = json_array();
        for (size_t i = 0, n = field_count(size); i < n; ++i)
            json_array_append_new(record, text_value(fields[i]));
        json_t *records = object_records(object, true);
        if (pos >= 0 && static_cast<size_t>(pos) < json_array_size(records))
            json_array_set_new(records, static_cast<size_t>(pos), record);
        else
            json_array_append_new(records, record);
        return true;
    });
    answer_object(find_object(s.root, id), answer);
    journal(s, "WriteToDaemonEx", context, [&] {
        return json_pack("[iioio]", id, pos, fields_value(fields, size), size, text_value(extra));
    });
    return 1;
}

int DeleteOnDaemon(int id, int pos, daemon_answer *answer, int *out) {
    process_state &s = ps();
    call_context context = context_now(s);
    delete_record(s, id, pos);
    answer_object(find_object(s.root, id), answer);
    journal(s, "DeleteOnDaemon", context, [&] { return json_pack("[ii]", id, pos); });
    return 1;
}

int DeleteOnDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                     const char *extra) {
    process_state &s = ps();
    call_context context = context_now(s);
    if (fields) delete_record(s, id, pos);
    answer_object(find_object(loaded_root(s), id), answer);
    journal(s, "DeleteOnDaemonEx", context, [&] {
        return json_pack("[iioio]", id, pos, fields_value(fields, size), size, text_value(extra));
    });
    return 1;
}

int CallRPC(int proc, const void *data, int length, int flags) {
    process_state &s = ps();
    call_context context = context_now(s);
    json_t *entry =
        json_object_get(json_object_get(loaded_root(s), "procedures"), decimal(proc).c_str());
    json_t *value = successive(entry, s.procedure_calls[proc]++);
    int result = json_is_integer(value) ? static_cast<int>(json_integer_value(value))
                                        : (proc == 13 ? DAEMON_OK : 0);

    std::optional<firmware_chunk> chunk;
    if (proc == 13 && data && length >= static_cast<int>(sizeof(firmware_chunk))) {
        firmware_chunk header;
        memcpy(&header, data, sizeof header);
        header.data_length = ntohl(header.data_length);
        chunk = header;
        if (result == DAEMON_OK) {
            size_t available = static_cast<size_t>(length) - sizeof header;
            size_t bytes = header.data_length < available ? header.data_length : available;
            append_firmware(s, header.first_chunk == 1,
                            static_cast<const unsigned char *>(data) + sizeof header, bytes);
        }
    }
    journal(s, "CallRPC", context, [&] {
        json_t *argument;
        if (proc == 13)
            argument = chunk ? json_pack("{sIsI}", "first_chunk",
                                         static_cast<json_int_t>(chunk->first_chunk), "data_length",
                                         static_cast<json_int_t>(chunk->data_length))
                             : json_null();
        else
            argument = text_value(static_cast<const char *>(data));
        return json_pack("[ioii]", proc, argument, length, flags);
    });
    return result;
}

void CallRPCNonBlocking(int proc, const char *data) {
    process_state &s = ps();
    journal(s, "CallRPCNonBlocking", context_now(s),
            [&] { return json_pack("[io]", proc, text_value(data)); });
}

int get_auth_state() {
    process_state &s = ps();
    int result = identity_matches(s) ? 1 : 0;
    journal(s, "get_auth_state", context_now(s), [] { return json_array(); });
    return result;
}

void set_auth_data(const char *login, const char *password) {
    process_state &s = ps();
    call_context before = context_now(s);
    s.login = login ? std::optional<std::string>(login) : std::nullopt;
    s.password = password ? std::optional<std::string>(password) : std::nullopt;
    journal(s, "set_auth_data", before, [&] { return json_pack("[o]", text_value(login)); });
}

void set_resident_client(int tag) {
    process_state &s = ps();
    call_context before = context_now(s);
    s.client = tag;
    journal(s, "set_resident_client", before, [&] { return json_pack("[i]", tag); });
}

void daemon_standin_reset() {
    if (!state) return;
    if (state->image_fd >= 0) close(state->image_fd);
    json_decref(state->root);
    delete state;
    state = nullptr;
}
