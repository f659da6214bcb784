#include "input/multipart.h"

#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/paths.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/cgi_input.h"
#include "input/params.h"

namespace {

constexpr size_t kLine = 1024; // one read takes at most kLine - 1 bytes
const char kSeparators[] = ":;\r\n= ";

// Standard input through one small buffer. Lines come out as the platform's
// line reader gives them; the file data that follow the part headers are
// taken from the same buffer first and then straight from the descriptor.
struct body_reader {
    char buf[4096];
    size_t pos = 0;
    size_t len = 0;

    bool fill() {
        ssize_t n = read_request_body(buf, sizeof buf);
        if (n <= 0) return false;
        pos = 0;
        len = static_cast<size_t>(n);
        return true;
    }

    // Up to size - 1 bytes, ending after the first line feed, terminated.
    // Returns the bytes read: 0 only at the end of input.
    size_t read_line(char *line, size_t size) {
        size_t n = 0;
        while (n + 1 < size) {
            if (pos == len && !fill()) break;
            size_t take = len - pos;
            if (take > size - 1 - n) take = size - 1 - n;
            const char *start = buf + pos;
            const char *lf = static_cast<const char *>(memchr(start, '\n', take));
            if (lf) take = static_cast<size_t>(lf - start) + 1;
            memcpy(line + n, start, take);
            pos += take;
            n += take;
            if (lf) break;
        }
        line[n] = '\0';
        return n;
    }

    // Up to size bytes; fewer only at the end of input.
    size_t read_data(char *dst, size_t size) {
        size_t n = len - pos < size ? len - pos : size;
        memcpy(dst, buf + pos, n);
        pos += n;
        while (n < size) {
            ssize_t got = read_request_body(dst + n, size - n);
            if (got <= 0) break;
            n += static_cast<size_t>(got);
        }
        return n;
    }
};

struct buffer_guard {
    char *p = nullptr;
    explicit buffer_guard(size_t size) : p(static_cast<char *>(malloc(size))) {}
    buffer_guard(const buffer_guard &) = delete;
    buffer_guard &operator=(const buffer_guard &) = delete;
    ~buffer_guard() { free(p); }
};

// The line without its line end: the final LF and a CR before it.
void chop_line_end(char *line, size_t len) {
    if (len > 0 && line[len - 1] == '\n') len--;
    if (len > 0 && line[len - 1] == '\r') len--;
    line[len] = '\0';
}

// Bytes a stored file name keeps; every other one becomes "_". The name is
// handed to the daemon inside a path, which may reach a shell or a URL.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Into the 1024-byte file-name buffer: under Windows only the part after the
// last backslash; then only name bytes, and the slashes after the last of
// which the base name is taken.
void clean_file_name(const char *value, bool windows, char *out) {
    if (windows) {
        if (const char *backslash = strrchr(value, '\\')) value = backslash + 1;
    }
    snprintf(out, kLine, "%s", value);
    for (char *c = out; *c; c++)
        if (!is_name_byte(*c) && *c != '/') *c = '_';
}

// The parameters of a Content-Disposition line, after its first word: only
// "; name=" and "; filename=" count, each value a quoted string or a token,
// so that text inside another value (a field named "a filename=b") stays
// part of that value. Each value found is terminated in place. false when
// name or filename has no value.
bool read_disposition(char *rest, char **name, char **filename) {
    char *p = rest + strcspn(rest, ";"); // past the disposition type
    for (bool more = *p == ';'; more;) {
        char *key = p + 1 + strspn(p + 1, " \t");
        p = key + strcspn(key, "=; \t\r\n");
        size_t key_len = static_cast<size_t>(p - key);
        p += strspn(p, " \t");
        char *value = nullptr, *end = p;
        if (*p == '=') {
            value = p + 1 + strspn(p + 1, " \t");
            bool quoted = *value == '"';
            value += quoted;
            end = value + strcspn(value, quoted ? "\"\r\n" : "; \t\r\n");
            if (!quoted && end == value) value = nullptr;
            p = end + (quoted && *end == '"');
        }
        p += strcspn(p, ";");
        more = *p == ';';
        char **slot = key_len == 4 && strncmp(key, "name", 4) == 0       ? name
                      : key_len == 8 && strncmp(key, "filename", 8) == 0 ? filename
                                                                         : nullptr;
        if (!slot) continue;
        if (!value) return false;
        *end = '\0';
        *slot = value;
    }
    return true;
}

// A file part goes anywhere (to the daemon, a file or memory) only when the
// gate lets the session through: the session number of the fields read so
// far, else of the cookie. Anyone else's upload would take room in the
// RAM-backed tmp dir for nothing.
bool upload_allowed(json_t *fields, upload_gate gate) {
    if (!gate) return false;
    const char *sid = get_param(fields, "session_num");
    json_t *jar = nullptr;
    if (!sid) {
        jar = json_object();
        __decode_cookies(jar, nullptr);
        sid = get_param(jar, "session_num");
    }
    bool allowed = sid && gate(sid);
    json_decref(jar);
    return allowed;
}

enum class target { file, daemon, memory, discard };

// Creates the upload's file, only if nothing is there under its name yet.
// From then until the request has applied or dropped it a signal removes it;
// the signals wait meanwhile, so that none comes between the two and none
// removes a file that this process did not make.
bool create_upload(const char *path, int *fd) {
    sigset_t hold, saved;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigaddset(&hold, SIGTERM);
    sigprocmask(SIG_BLOCK, &hold, &saved);
    *fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (*fd >= 0) unfinished_file_set(UNFINISHED_UPLOAD, path);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return *fd >= 0;
}

struct part_state {
    body_reader &in;
    uint32_t &consumed;
    uint32_t data_end;
    bool error;
    upload_gate gate;
};

// The file data of the last part, up to data_end; returns the reader's result.
int read_file_data(part_state &st, const char *field, const char *file_name, const char *dest,
                   char **mem, int mode, json_t *fields, char *field_name_out) {
    const char *slash = strrchr(file_name, '/');
    const char *base = slash ? slash + 1 : file_name;
    size_t dest_len = strlen(dest);
    bool into_dir = dest_len > 0 && dest[dest_len - 1] == '/';
    char path[kLine];
    // A path that does not fit is not opened: cutting it short would store
    // the data under another name than the one handed on.
    int path_len = snprintf(path, sizeof path, "%s%s", dest, into_dir ? base : "");
    bool path_fits = path_len >= 0 && static_cast<size_t>(path_len) < sizeof path;

    bool firmware = strcmp(field, "firmware") == 0;
    target t = firmware && mode == 2          ? target::daemon
               : firmware && mode == 0 && mem ? target::memory
                                              : target::file;
    // A client's name must never replace or reach a file that the system
    // keeps beside the uploads; an empty one names the directory itself, and
    // one of dots only is no file's name either.
    if (into_dir && (!base[strspn(base, ".")] || is_reserved_tmp_name(base))) t = target::discard;
    if (t != target::discard && !upload_allowed(fields, st.gate)) t = target::discard;

    long page = sysconf(_SC_PAGESIZE);
    size_t chunk = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t header = t == target::daemon ? sizeof(firmware_chunk) : 0;
    uint32_t remaining = st.consumed < st.data_end ? st.data_end - st.consumed : 0;

    buffer_guard buf(chunk + header);
    fd_guard file;
    bool created = false, refused = false;
    if (t == target::memory) {
        *mem = static_cast<char *>(calloc(remaining ? remaining : 1, 1));
        if (!*mem) st.error = true;
    } else if (t == target::file || t == target::daemon) {
        // The daemon's case still creates the file, left empty: the upload is
        // applied under its name afterwards. A file already there belongs to
        // someone else (another program of the device, another upload): it is
        // never opened, and the upload fails with its data read and dropped.
        created = path_fits && create_upload(path, &file.fd);
        refused = !created;
        if (refused) t = target::discard;
    }

    uint32_t handled = 0;
    if (!buf.p) {
        st.error = true;
    } else if (!st.error) {
        char *data = buf.p + header;
        for (bool first = true;; first = false) {
            uint32_t left = st.consumed < st.data_end ? st.data_end - st.consumed : 0;
            size_t got = st.in.read_data(data, left < chunk ? left : chunk);
            st.consumed += static_cast<uint32_t>(got);
            if (got == 0) break;
            size_t counted = 0;
            switch (t) {
            case target::daemon: {
                firmware_chunk head;
                head.first_chunk = first ? 1 : 0;
                head.data_length = htonl(static_cast<uint32_t>(got));
                memcpy(buf.p, &head, sizeof head);
                int length = static_cast<int>(got + sizeof head);
                counted = CallRPC(13, buf.p, length, 0) == DAEMON_OK ? got : 0;
                break;
            }
            case target::memory:
                memcpy(*mem + handled, data, got);
                counted = got;
                break;
            case target::file:
                counted = write_all(file.fd, data, got);
                break;
            case target::discard:
                counted = got; // read to the end, handed to no one
                break;
            }
            if (t != target::discard) handled += static_cast<uint32_t>(counted);
            if (got < chunk || counted < got) break;
        }
    }
    if (file.fd >= 0 && file.close_now() != 0) st.error = true;
    if (st.consumed < st.data_end) st.error = true;

    snprintf(field_name_out, kLine, "%s", field);
    int result = st.error || refused ? -1 : static_cast<int>(handled);
    // No name reaches the lifecycle for a failed or empty upload, so nothing
    // would ever remove the file: it goes now, before it can fill the tmp dir.
    if (result < 1 && created) {
        unlink(path);
        unfinished_file_clear(UNFINISHED_UPLOAD);
    }
    return result;
}

} // namespace

int __read_multipart_form_data(char *field_name, char *file_name, const char *dest, char **mem,
                               int mode, json_t *obj, upload_gate gate) {
    int length = get_content_length();
    const char *type = getenv("CONTENT_TYPE");
    if (length == 0 || !type) return -1;

    char line[kLine];
    if (strlen(type) >= sizeof line) return -1; // no boundary can be found in a cut-off type
    strcpy(line, type);
    char boundary[kLine] = "";
    char *save = nullptr;
    for (char *w = strtok_r(line, kSeparators, &save); w;
         w = strtok_r(nullptr, kSeparators, &save)) {
        if (strcmp(w, "boundary") != 0) continue;
        if (char *b = strtok_r(nullptr, kSeparators, &save)) strcpy(boundary, b);
        break;
    }
    if (!boundary[0]) return -1;

    // The body ends with CR LF "--" boundary "--" CR LF; a body no longer
    // than that holds no part, and data_end would wrap around.
    size_t boundary_len = strlen(boundary);
    if (static_cast<long long>(length) <= static_cast<long long>(boundary_len) + 8) return -1;
    uint32_t data_end = static_cast<uint32_t>(length) - static_cast<uint32_t>(boundary_len) - 8;

    body_reader in;
    size_t n = in.read_line(line, sizeof line);
    if (n == 0) return -1;
    uint32_t consumed = static_cast<uint32_t>(n);
    if (consumed >= data_end) return -1;

    const char *agent = getenv("HTTP_USER_AGENT");
    bool windows = agent && strstr(agent, "Win");
    part_state st{in, consumed, data_end, false, gate};
    char field[kLine];
    char value[kLine];
    int fields_taken = 0;
    size_t field_bytes = 0;

    while (consumed < data_end) {
        n = in.read_line(line, sizeof line);
        if (n == 0) return st.error ? -1 : 0;
        if (st.error) return -1;
        consumed += static_cast<uint32_t>(n);
        field[0] = '\0';

        char *w = strtok_r(line, kSeparators, &save);
        if (!w || strcmp(w, "Content-Disposition") != 0) {
            st.error = true;
            continue;
        }
        char *name = nullptr, *file = nullptr;
        if (!read_disposition(save, &name, &file)) {
            st.error = true;
            continue;
        }
        snprintf(field, sizeof field, "%s", name ? name : "");
        bool is_file = file != nullptr;
        if (is_file) {
            // A drive letter ends the name but from Windows, whose paths
            // keep their colon up to the last backslash.
            if (!windows) file[strcspn(file, ":")] = '\0';
            clean_file_name(file, windows, file_name);
        }

        if (!is_file) {
            // The blank line, the value line and the next boundary line.
            size_t blank = in.read_line(line, sizeof line);
            size_t value_len = in.read_line(value, sizeof value);
            size_t next = in.read_line(line, sizeof line);
            consumed += static_cast<uint32_t>(blank + value_len + next);
            if (!blank || !value_len || !next) {
                st.error = true;
                continue;
            }
            chop_line_end(value, value_len);
            // Fields past the limits are read on the way to the file part,
            // but not kept: without a bound on their bytes, 4096 fields of
            // 2 KiB would take more memory than a request may.
            size_t bytes = strlen(field) + strlen(value);
            if (fields_taken < MAX_REQUEST_PARAMS && bytes <= MAX_FIELD_BYTES - field_bytes) {
                set_param(obj, field, value);
                fields_taken++;
                field_bytes += bytes;
            }
            continue;
        }

        // The part's content-type line and the blank line, not inspected.
        size_t type_len = in.read_line(line, sizeof line);
        size_t blank = in.read_line(line, sizeof line);
        consumed += static_cast<uint32_t>(type_len + blank);
        if (!type_len || !blank || !dest) {
            st.error = true;
            continue;
        }
        // The file part is the last one: whatever follows it up to data_end
        // is its data.
        return read_file_data(st, field, file_name, dest, mem, mode, obj, field_name);
    }
    return st.error ? -1 : 0;
}
