#include "output/template.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/state.h"
#include "input/params.h"
#include "output/stream.h"

namespace {

// A piece holds at most kPiece - 1 characters: a longer line is scanned as
// several pieces, and a placeholder across their boundary stays literal text.
constexpr size_t kPiece = 1024;
// Bytes asked of the file per read(2); must exceed kPiece.
constexpr size_t kRead = 8192;
static_assert(kRead > kPiece, "a whole piece must fit in the read buffer");
// Each of the prefix and the name is cut to this many characters.
constexpr size_t kPathPart = 1024;
const char kReadError[] = "Can not read templates file!";

// Cuts a file into pieces the way a line read into a kPiece-byte buffer
// would: at most kPiece - 1 bytes, ending after a line feed when one comes
// first. A piece points into buf and is valid until the next call.
struct piece_reader {
    int fd;
    char buf[kRead];
    size_t begin = 0, end = 0;
    bool eof = false;

    explicit piece_reader(int f) : fd(f) {}

    bool next(const char **piece, size_t *len) {
        for (;;) {
            size_t avail = end - begin;
            const char *start = buf + begin;
            size_t limit = avail < kPiece - 1 ? avail : kPiece - 1;
            const char *lf = static_cast<const char *>(memchr(start, '\n', limit));
            if (lf || avail >= kPiece - 1 || (eof && avail > 0)) {
                size_t n = lf ? static_cast<size_t>(lf - start) + 1 : limit;
                *piece = start;
                *len = n;
                begin += n;
                return true;
            }
            if (eof) return false;
            // Fewer than kPiece - 1 bytes without a line feed are left: move
            // them to the front so the piece can grow contiguously.
            memmove(buf, start, avail);
            begin = 0;
            end = avail;
            ssize_t n = read(fd, buf + end, kRead - end);
            if (n < 0 && errno == EINTR) continue;
            // A read error ends the file like its end does.
            if (n <= 0)
                eof = true;
            else
                end += static_cast<size_t>(n);
        }
    }
};

// Request parameters and headers come from the client: written as they are,
// they could carry markup or script into the page.
void write_html_escaped(const char *s) {
    const char *run = s;
    for (; *s; s++) {
        const char *entity;
        switch (*s) {
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '"':
            entity = "&quot;";
            break;
        case '\'':
            entity = "&#39;";
            break;
        default:
            continue;
        }
        out_write(run, static_cast<size_t>(s - run));
        out_puts(entity);
        run = s + 1;
    }
    out_write(run, static_cast<size_t>(s - run));
}

void write_value(const char *text, bool escape) {
    if (!text) return;
    if (escape)
        write_html_escaped(text);
    else
        out_puts(text);
}

void write_param(json_t *obj, const char *name, bool escape) {
    const char *text = __get_param(obj, name);
    if (!text) return;
    write_value(text, escape);
    // An object or array value comes back as a new text of its own.
    if (!json_is_string(json_object_get(obj, name))) free(const_cast<char *>(text));
}

bool type_is(const char *type, size_t len, const char *word) {
    return strlen(word) == len && memcmp(type, word, len) == 0;
}

// Writes the value of one placeholder; false when the type is unknown, in
// which case the caller copies the placeholder unchanged.
bool expand(const char *type, size_t type_len, const char *name) {
    if (type_is(type, type_len, "ENV"))
        write_value(getenv(name), true);
    else if (type_is(type, type_len, "PARAMS"))
        write_param(params, name, true);
    else if (type_is(type, type_len, "VERSION"))
        write_param(version, name, false);
    else if (type_is(type, type_len, "VAR"))
        write_value(strcmp(name, "cgi_app_name") == 0 ? cgi_app_name : nullptr, false);
    else if (type_is(type, type_len, "OUT"))
        write_param(data_out, name, false);
    else if (type_is(type, type_len, "IN"))
        write_param(data_in, name, false);
    else
        return false;
    return true;
}

// The '@' characters of a piece pair up from the left: the first unpaired one
// opens a placeholder, the next one closes it.
void render_piece(const char *piece, size_t len) {
    const char *end = piece + len;
    const char *pos = piece;
    char name[kPiece];
    while (pos < end) {
        const char *open = static_cast<const char *>(memchr(pos, '@', end - pos));
        if (!open) break;
        const char *close = static_cast<const char *>(memchr(open + 1, '@', end - open - 1));
        if (!close) break;
        if (open > pos) __print_between(pos, open - 1);
        const char *colon = static_cast<const char *>(memchr(open + 1, ':', close - open - 1));
        bool expanded = false;
        if (colon) {
            size_t name_len = static_cast<size_t>(close - colon - 1);
            memcpy(name, colon + 1, name_len);
            name[name_len] = '\0';
            expanded = expand(open + 1, static_cast<size_t>(colon - open - 1), name);
        }
        if (!expanded) __print_between(open, close);
        pos = close + 1;
    }
    if (pos < end) __print_between(pos, end - 1);
}

} // namespace

void __print_between(const char *first, const char *last) {
    if (!first || !last || last < first) return;
    out_write(first, static_cast<size_t>(last - first) + 1);
}

int instant_template_path(const char *name, const char *prefix) {
    char path[2 * kPathPart + 1];
    snprintf(path, sizeof path, "%.1024s%.1024s", prefix ? prefix : "", name ? name : "");
    fd_guard file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        out_puts(kReadError);
        return static_cast<int>(sizeof kReadError - 1);
    }
    piece_reader reader(file.fd);
    const char *piece;
    size_t len;
    while (reader.next(&piece, &len)) render_piece(piece, len);
    return 0;
}

int instant_template(const char *name) {
    return instant_template_path(name, "templates/");
}
