#include "output/headers.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "cgi/state.h"
#include "output/stream.h"

namespace {

// A byte below 0x20 or 0x7F in a header value ends the line early in some
// clients and lets a value inject headers of its own.
bool has_control_byte(const char *s) {
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

void write_cookie_line(const char *name, const char *value) {
    if (!name || !value || has_control_byte(name) || has_control_byte(value)) return;
    out_printf("Set-Cookie: %s=%s\r\n", name, value);
}

} // namespace

void print_last_modified() {
    struct timeval now;
    struct tm tm;
    char stamp[1024];
    if (gettimeofday(&now, nullptr) != 0) return;
    time_t t = now.tv_sec;
    if (!gmtime_r(&t, &tm)) return;
    // The C locale is in force (nothing calls setlocale), so day and month
    // names are the English abbreviations HTTP expects.
    if (strftime(stamp, sizeof stamp, "%a, %d %b %Y %H:%M:%S", &tm) == 0) return;
    out_printf("Last-Modified: %s GMT\r\n", stamp);
}

void print_http_header(const char *content_type) {
    const char *protocol = getenv("SERVER_PROTOCOL");
    out_printf("%s 200 OK\r\n", protocol ? protocol : "HTTP/1.1");
    out_printf("Content-type: %s\r\n", content_type ? content_type : "text/plain");
    out_puts("Expires: Tue, 02 Jan 2000 01:00:00 GMT\r\n");
    out_puts("Cache-Control: no-cache, must-revalidate\r\n");
    out_puts("Pragma: no-cache\r\n");
    print_last_modified();
    flush_cookie();
    out_puts("\r\n");
}

void flush_cookie() {
    const char *name;
    json_t *value;
    if (!cookie_to_set) return;
    json_object_foreach(cookie_to_set, name, value) {
        if (json_is_string(value)) set_cookie(name, json_string_value(value), nullptr, nullptr);
    }
}

void set_cookie(const char *name, const char *value, const char *name2, const char *value2) {
    write_cookie_line(name, value);
    write_cookie_line(name2, value2);
}

void clear_cookie(const char *name) {
    if (name && !has_control_byte(name)) out_printf("Set-Cookie: %s=\r\n", name);
}
