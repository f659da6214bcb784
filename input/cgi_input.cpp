#include "input/cgi_input.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/state.h"
#include "input/multipart.h"
#include "input/params.h"

namespace {

// Bytes of standard input read so far.
long long body_bytes_read = 0;

// Fills buf with up to len bytes of standard input; fewer only at its end.
size_t read_body(char *buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read_request_body(buf + got, len - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

void decode_urlencoded_body(int length) {
    if (length <= 0 || length > MAX_URLENCODED_BODY) return;
    char *body = static_cast<char *>(calloc(static_cast<size_t>(length) + 1, 1));
    if (!body) return; // a body that cannot be buffered adds nothing
    read_body(body, static_cast<size_t>(length));
    __parse_cgi_str(body);
    free(body);
}

char *multipart_upload(upload_gate gate) {
    constexpr size_t kName = 1024;
    char field_name[kName] = "";
    char file_name[kName] = "";
    loaded_data_size =
        __read_multipart_form_data(field_name, file_name, tmp_dir(), nullptr, 2, params, gate);
    if (loaded_data_size < 1) return nullptr;
    const char *slash = strrchr(file_name, '/');
    return strdup(slash ? slash + 1 : file_name);
}

// Stores one decoded pair, joining a repeated name's values into a fixed
// 64-byte buffer: at most 63 bytes of the joined text survive.
void store_joined(const char *name, const char *value) {
    constexpr size_t kJoin = 64;
    const char *old = get_param(params, name);
    if (!old) {
        set_param(params, name, value);
        return;
    }
    char joined[kJoin];
    snprintf(joined, sizeof joined, "%s %s", old, value);
    set_param(params, name, joined);
}

} // namespace

int get_content_length() {
    const char *text = getenv("CONTENT_LENGTH");
    if (!text) return 0;
    // atoi with the overflow pinned down: a length beyond the int range
    // clamps to it, as a 32-bit strtol does on the device.
    long long n = strtoll(text, nullptr, 10);
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

ssize_t read_request_body(void *buf, size_t len) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) body_bytes_read += n;
        return n;
    }
}

void drain_request_body() {
    constexpr int kIdleMs = 1000;
    constexpr size_t kSink = 4096;
    char sink[kSink];
    long long left = get_content_length() - body_bytes_read;
    while (left > 0) {
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, 1, kIdleMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (in.revents & POLLNVAL)) return;
        size_t want = left < static_cast<long long>(kSink) ? static_cast<size_t>(left) : kSink;
        ssize_t n = read_request_body(sink, want);
        if (n < 0 && errno == EAGAIN) continue;
        if (n <= 0) return;
        left -= n;
    }
}

char *get_cgi_param(upload_gate gate) {
    const char *method = getenv("REQUEST_METHOD");
    if (!method) return nullptr;
    if (strcmp(method, "GET") == 0) {
        // Decoded in the environment's own text: what is left of it afterwards
        // (the first name only) tells the service session apart.
        __parse_cgi_str(getenv("QUERY_STRING"));
        return nullptr;
    }
    if (strcmp(method, "POST") != 0) return nullptr;

    int length = get_content_length();
    const char *type = getenv("CONTENT_TYPE");
    if (!type) return nullptr;
    static const char kUrlencoded[] = "application/x-www-form-urlencoded";
    static const char kMultipart[] = "multipart/form-data";
    if (strncmp(type, kUrlencoded, sizeof kUrlencoded - 1) == 0) {
        decode_urlencoded_body(length);
        return nullptr;
    }
    if (strncmp(type, kMultipart, sizeof kMultipart - 1) == 0) return multipart_upload(gate);
    return nullptr;
}

void __parse_cgi_str(char *text) {
    if (!text) return;
    // The end is fixed first: every "&" becomes a terminator on the way.
    char *end = text + strlen(text);
    int taken = 0;
    for (char *piece = text; piece < end && taken < MAX_REQUEST_PARAMS;) {
        char *amp = strchr(piece, '&');
        char *next = amp ? amp + 1 : end;
        if (amp) *amp = '\0';
        // A piece without "=" (the empty one of "&&" or of a leading "&"
        // included) carries no value and stores nothing.
        if (char *eq = strchr(piece, '=')) {
            *eq = '\0';
            char *value = eq + 1;
            unescape(value);
            store_joined(piece, value);
            taken++;
        }
        piece = next;
    }
}

void unescape(char *text) {
    if (!text) return;
    char *w = text;
    for (const char *r = text; *r; r++) {
        // A "%" without two characters after it stays as it is.
        if (*r == '%' && r[1] && r[2]) {
            *w++ = x2c(r + 1);
            r += 2;
        } else {
            *w++ = *r;
        }
    }
    *w = '\0';
}

char x2c(const char *two) {
    auto digit = [](unsigned char c) { return c >= 'A' && c <= 0x7F ? (c & ~0x20) - 55 : c - 48; };
    int d1 = digit(static_cast<unsigned char>(two[0]));
    int d2 = digit(static_cast<unsigned char>(two[1]));
    return static_cast<char>((16 * d1 + d2) & 0xFF);
}

namespace {

// The cookies of the interface: the ones the handler sets and the pages'
// language. Only these become request parameters. Any other cookie may have
// been set by a program on another port of the device's host (browsers share
// cookies across ports), and as a parameter it would steer every request of
// the browser: a planted "v2_action" or "v2" would break every page.
bool is_interface_cookie(const char *piece) {
    static const char *const kNames[] = {"session_num", "current_login", "user_ip", "cookie_lang"};
    // The name as parse_param reads it: after leading blanks, up to the
    // first space, "=" or line feed.
    piece += strspn(piece, " \t\n\v\f\r");
    size_t len = strcspn(piece, " =\n");
    for (const char *name : kNames)
        if (strlen(name) == len && strncmp(piece, name, len) == 0) return true;
    return false;
}

} // namespace

void __decode_cookies(json_t *first, json_t *second) {
    const char *header = getenv("HTTP_COOKIE");
    if (!header) return;
    char *text = str_replace("%u2116", "\xE2\x84\x96", header);
    if (!text) return;
    constexpr int kMaxPieces = 20;
    size_t len = strlen(text);
    size_t pos = 0;
    // The first 20 pieces are kept; the interface's own cookies are looked
    // for to the end, since cookies that another port set ahead of them
    // (a longer path goes first) would otherwise push the session out.
    for (int n = 0;; n++) {
        char *piece = text + pos;
        size_t piece_len = strcspn(piece, " ;\r\n");
        bool last = pos + piece_len >= len;
        if (piece_len >= 2) {
            // Decoded in place in our own copy; the separator it overwrites is
            // skipped anyway.
            piece[piece_len] = '\0';
            unescape(piece);
            if (is_interface_cookie(piece)) parse_param(first, piece);
            if (n < kMaxPieces) parse_param(second, piece);
        }
        if (last) break;
        // The separator and the byte after it are both skipped: "a=1;b=2"
        // goes on at "=2".
        pos += piece_len + 2;
        if (pos > len) break;
    }
    free(text);
}

void get_cookies() {
    __decode_cookies(params, cookies);
}
