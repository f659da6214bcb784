#include "output/resident.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "input/params.h"
#include "output/stream.h"

namespace {

// A text from malloc, released when the scope ends.
struct owned_text {
    char *p = nullptr;
    explicit owned_text(char *owned = nullptr) : p(owned) {}
    owned_text(const owned_text &) = delete;
    owned_text &operator=(const owned_text &) = delete;
    ~owned_text() { free(p); }
};

// The field array handed to the daemon: one text pointer per field, null for
// an empty one. It grows 64 entries at a time (256 bytes on the device).
struct field_array {
    static constexpr size_t kStep = 64;
    char **entries = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    field_array() = default;
    field_array(const field_array &) = delete;
    field_array &operator=(const field_array &) = delete;
    ~field_array() { free(entries); }

    // Room for count entries; the new ones are null.
    bool reserve(size_t count) {
        if (count <= capacity) return true;
        if (count > SIZE_MAX / sizeof(char *) - kStep) return false;
        size_t grown_capacity = (count + kStep - 1) / kStep * kStep;
        auto *grown = static_cast<char **>(realloc(entries, grown_capacity * sizeof(char *)));
        if (!grown) return false;
        memset(grown + capacity, 0, (grown_capacity - capacity) * sizeof(char *));
        entries = grown;
        capacity = grown_capacity;
        return true;
    }
};

bool is_text(const char *value, const char *expected) {
    return value && strcmp(value, expected) == 0;
}

// Statuses after which the daemon's text is part of the answer.
bool carries_resident(int32_t status) {
    return status == DAEMON_OK || status == 11 || status == 12 || status == 13;
}

// What the batch has left to move (MAX_BATCH_FIELDS, MAX_BATCH_TEXT).
long batch_fields = MAX_BATCH_FIELDS;
long batch_text = MAX_BATCH_TEXT;

size_t length_of(const char *text) {
    return text ? strlen(text) : 0;
}

// Takes cost from left when it fits. When it does not, a cost known before
// the daemon is asked leaves left as it is; one known after, the daemon has
// handed over already, and nothing is left for the rest of the batch.
bool spend(long *left, size_t cost, bool before = false) {
    if (cost > static_cast<size_t>(*left)) {
        if (!before) *left = 0;
        return false;
    }
    *left -= static_cast<long>(cost);
    return true;
}

// A struct_size that the batch can take; the daemon is told it in bytes, four
// per field, as an int, so a negative one must fit too.
bool struct_size_fits(int struct_size) {
    return struct_size >= INT_MIN / 4 && struct_size <= MAX_RECORD_FIELDS &&
           struct_size <= batch_fields;
}

// A read's records and text, spent from the batch: every record counts its
// fields, at least one, and the length of its values.
bool spend_read(const daemon_records *records, int struct_size, const daemon_answer &answer) {
    if (!spend(&batch_text, length_of(answer.data))) return false;
    if (!records || records->count <= 0) return true;
    long width = struct_size > 0 ? struct_size : 0;
    long per_record = width ? width : 1;
    if (records->count > batch_fields / per_record) {
        batch_fields = 0;
        return false;
    }
    batch_fields -= records->count * per_record;
    for (long i = 0; records->fields && i < records->count * width; i++)
        if (!spend(&batch_text, length_of(records->fields[i]))) return false;
    return true;
}

// The length of buf with every '<' and '>' written as an entity.
size_t escaped_length(const char *buf) {
    size_t length = 0;
    for (const char *p = buf; p && *p; p++) length += *p == '<' || *p == '>' ? 4 : 1;
    return length;
}

// The system log that a log export sends: the string member "list" of the
// daemon's text for object 130. The file is emptied even when the text does
// not hold a log, so that an export never sends an older one.
void save_syslog(const char *daemon_text) {
    char path[1024];
    if (tmp_path(path, sizeof path, SYSLOG_NAME) != 0) return;
    // Always a new file of this process: an older one of ours goes first,
    // and whatever else is there (another user's file that they can read, a
    // link, a pipe that would hold up the open) is never written; the export
    // then finds no log of ours to send.
    struct stat st;
    if (lstat(path, &st) == 0 && is_own_file(st)) unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    json_t *log = daemon_text ? json_text_load(daemon_text) : nullptr;
    const char *list = json_string_value(json_object_get(log, "list"));
    if (list) write_all(fd, list, strlen(list));
    json_decref(log);
    close(fd);
}

// Write (action 3) or delete of records given as '|'-separated field values.
void send_fields(int config_id, int pos, int action, int struct_size, const char *buf,
                 const char *addition, daemon_answer *answer, int *out) {
    if (!spend(&batch_text, strlen(buf), true)) return;
    owned_text copy(strdup(buf));
    if (!copy.p) return;
    field_array fields;
    size_t most =
        static_cast<size_t>(batch_fields < MAX_RECORD_FIELDS ? batch_fields : MAX_RECORD_FIELDS);
    for (char *piece = copy.p;;) {
        char *bar = strchr(piece, '|');
        if (bar) *bar = '\0';
        if (fields.used == most || !fields.reserve(fields.used + 1)) return;
        fields.entries[fields.used++] = *piece ? piece : nullptr;
        if (!bar) break;
        piece = bar + 1;
    }
    // The daemon reads struct_size entries whatever buf held: the fields after
    // the last piece are sent as missing rather than read from beyond the array.
    if (struct_size > 0 && !fields.reserve(static_cast<size_t>(struct_size))) return;
    if (action == 3)
        WriteToDaemonEx(config_id, pos, fields.entries, struct_size * 4, answer, out, addition);
    else
        DeleteOnDaemonEx(config_id, pos, fields.entries, struct_size * 4, answer, out, addition);
    size_t named = struct_size > 0 ? static_cast<size_t>(struct_size) : 0;
    spend(&batch_fields, fields.used > named ? fields.used : named);
}

} // namespace

void begin_resident_batch() {
    batch_fields = MAX_BATCH_FIELDS;
    batch_text = MAX_BATCH_TEXT;
}

void print_js_escaped(const char *text) {
    const char *run = text;
    const char *p = text;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out_write(run, static_cast<size_t>(p - run));
        run = p + 1;
        switch (c) {
        case '"':
            out_puts("\\\"");
            break;
        case '\\':
            out_puts("\\\\");
            break;
        case '\n':
            out_puts("\\n");
            break;
        case '\r':
            out_puts("\\r");
            break;
        case '\t':
            out_puts("\\t");
            break;
        default:
            out_printf("\\u%04x", c);
            break;
        }
    }
    out_write(run, static_cast<size_t>(p - run));
}

void print_js_object(char **fields, int count) {
    out_putc('{');
    for (int i = 0; i < count; i++) {
        out_printf("val%d:", i);
        const char *value = fields ? fields[i] : nullptr;
        if (value) {
            out_putc('"');
            print_js_escaped(value);
            out_putc('"');
        } else {
            out_puts("null");
        }
        if (i + 1 < count) out_puts(", ");
    }
    out_putc('}');
}

void print_resident_response(daemon_records *records, int fields, daemon_answer *answer) {
    out_printf("\"status\":%d", answer ? static_cast<int>(answer->status) : 0);
    if (!records) return;
    out_puts(",\n\"records\": [\n");
    if (records->fields) {
        size_t width = fields > 0 ? static_cast<size_t>(fields) : 0;
        for (int32_t i = 0; i < records->count; i++) {
            if (i > 0) out_puts(",\n");
            print_js_object(records->fields + static_cast<size_t>(i) * width, fields);
        }
    }
    out_puts("]\n");
}

int resident_query() {
    daemon_answer answer;
    int out = 0;
    int pos = -1, config_id = 0, cmd = 0, config_action = 0, struct_size = 0;
    const char *json = get_param(params, "res_json");
    const char *data_type = get_param(params, "res_data_type");
    const char *delex = get_param(params, "res_delex");
    get_int_param(params, "res_pos", &pos);
    const char *has_config_id = get_int_param(params, "res_config_id", &config_id);
    const char *has_cmd = get_int_param(params, "res_cmd", &cmd);
    const char *cmd_type = get_param(params, "res_cmd_type");
    const char *buf = get_param(params, "res_buf");
    const char *has_action = get_int_param(params, "res_config_action", &config_action);
    const char *has_struct_size = get_int_param(params, "res_struct_size", &struct_size);
    const char *addition = get_param(params, "res_addition");

    // The daemon's text with every '%' doubled: the interface's scripts expect
    // it so on the wire.
    owned_text resident;

    if (!has_config_id) {
        if (!has_cmd) {
        } else if (is_text(cmd_type, "nbl")) {
            CallRPCNonBlocking(cmd, buf);
            answer.status = DAEMON_OK;
        } else {
            answer.status = CallRPC(cmd, buf, 0, 0);
        }
    } else if (!has_action || batch_text == 0) {
    } else if (is_text(data_type, "json")) {
        if (config_action == 3 && spend(&batch_text, escaped_length(buf), true)) {
            owned_text lt(str_replace("<", "&lt;", buf));
            owned_text escaped(str_replace(">", "&gt;", lt.p));
            WriteToDaemonEx(config_id, pos, nullptr, 0, &answer, &out, escaped.p);
        } else if (config_action == 2 && spend(&batch_text, length_of(buf), true)) {
            DeleteOnDaemonEx(config_id, pos, nullptr, 0, &answer, &out, buf);
        }
        // A change stands whatever its answer costs: only the text is left out.
        if (spend(&batch_text, length_of(answer.data)))
            resident.p = str_replace("%", "%%", answer.data);
    } else if (!has_struct_size || !struct_size_fits(struct_size)) {
    } else if (config_action == 2 && !delex) {
        DeleteOnDaemon(config_id, pos, &answer, &out);
        spend(&batch_text, length_of(answer.data));
    } else if (config_action == 3 || config_action == 2) {
        if (buf)
            send_fields(config_id, pos, config_action, struct_size, buf, addition, &answer, &out);
        spend(&batch_text, length_of(answer.data));
    } else if (!json) {
        daemon_records *records = ReadFromDaemonEx(config_id, struct_size * 4, &answer, &out);
        // Too much to write: answered as a read that was never made.
        if (!spend_read(records, struct_size, answer)) {
            records = nullptr;
            answer = daemon_answer();
        }
        print_resident_response(records, struct_size, &answer);
        return 0;
    } else {
        if (config_id == 1 && answer_connections.status == DAEMON_OK && answer_connections.data)
            answer = answer_connections;
        else
            ReadFromDaemon(config_id, &answer);
        if (!spend(&batch_text, length_of(answer.data))) {
            out_puts("\"status\":0");
            return 0;
        }
        resident.p = str_replace("%", "%%", answer.data);
        // The log file keeps the daemon's own text: the doubling is for the wire only.
        if (config_id == 130) save_syslog(answer.data);
    }

    out_printf("\"status\":%d", static_cast<int>(answer.status));
    if (json && resident.p && carries_resident(answer.status)) {
        out_printf(",\n\"config_id\": %d", config_id);
        out_puts(",\n\"resident\": ");
        out_puts(resident.p);
    }
    return 0;
}
