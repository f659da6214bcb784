#include "output/headers.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/fd_util.h"
#include "core/state.h"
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

// Only the cookie octets: a space, quote, comma, semicolon or backslash in a
// value (a login, say) would end it early or add a cookie of its own when
// the browser sends it back.
bool is_cookie_value(const char *s) {
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    }
    return true;
}

// Every cookie is the whole interface's, whatever address set it. Lax: a
// browser sends it when a link from another site is followed, and with no
// other request that a page of another site starts (an image, a form POST,
// a script's); without the attribute some browsers send it with all of them.
#define COOKIE_ATTRIBUTES "; Path=/; SameSite=Lax\r\n"

void write_cookie_line(const char *name, const char *value) {
    if (!name || !value || has_control_byte(name) || !is_cookie_value(value)) return;
    out_printf("Set-Cookie: %s=%s" COOKIE_ATTRIBUTES, name, value);
}

constexpr size_t kNameBuffer = 1024; // the attachment name is cut to fit
constexpr size_t kChunk = 8192;      // a download is streamed in pieces of this size

const char *base_name(const char *path) {
    if (const char *slash = strrchr(path, '/')) return slash + 1;
    if (const char *backslash = strrchr(path, '\\')) return backslash + 1;
    return path;
}

// A quote would end the quoted file name and a control byte the header line.
void clean_attachment_name(char *name, bool spaces_too) {
    for (char *c = name; *c; c++) {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F || u == '"' || (spaces_too && u == ' ')) *c = '_';
    }
}

} // namespace

int format_http_date(long long t, char *out, size_t size) {
    static const char days[7][4] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Years 1970 to 9999 only: the dates strftime writes in four digits.
    if (t < 0 || t > 253402300799LL) return -1;
    long long day = t / 86400, second = t % 86400;
    // The civil date of a day count, by 400-year eras of 146097 days
    // counted from 0000-03-01, so that the leap day ends each year.
    long long z = day + 719468, era = z / 146097, of_era = z - era * 146097;
    long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    long long shifted_month = (5 * of_year + 2) / 153; // 0 for March
    int mday = static_cast<int>(of_year - (153 * shifted_month + 2) / 5 + 1);
    int month = static_cast<int>(shifted_month < 10 ? shifted_month + 2 : shifted_month - 10);
    long long year = year_of_era + era * 400 + (month < 2 ? 1 : 0);
    int n = snprintf(out, size, "%s, %02d %s %lld %02d:%02d:%02d", days[day % 7], mday,
                     months[month], year, static_cast<int>(second / 3600),
                     static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

void print_last_modified() {
    struct timeval now;
    char stamp[32];
    if (gettimeofday(&now, nullptr) != 0) return;
    // Not gmtime_r and strftime: they read the time zone file first, seven
    // system calls for a time that is UTC anyway.
    if (format_http_date(now.tv_sec, stamp, sizeof stamp) != 0) return;
    out_printf("Last-Modified: %s GMT\r\n", stamp);
}

void print_http_header(const char *content_type) {
    // The device's server relays the status line as it is; a standard CGI
    // server (Apache) takes only header lines from its programs and refuses
    // the whole reply otherwise, so there the status goes as a header.
    const char *form = getenv("ZEZEZ_CGI_STATUS");
    if (form && strcmp(form, "1") == 0) {
        out_puts("Status: 200 OK\r\n");
    } else {
        const char *protocol = getenv("SERVER_PROTOCOL");
        // Written into the status line: a control byte would split it.
        if (!protocol || has_control_byte(protocol)) protocol = "HTTP/1.1";
        out_printf("%s 200 OK\r\n", protocol);
    }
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
        if (json_is_string(value))
            set_cookie(name, json_string_value(value), nullptr, nullptr);
        else if (json_is_null(value))
            clear_cookie(name);
    }
}

void set_cookie(const char *name, const char *value, const char *name2, const char *value2) {
    write_cookie_line(name, value);
    write_cookie_line(name2, value2);
}

void clear_cookie(const char *name) {
    // An empty value alone would leave the browser sending an empty cookie.
    if (name && !has_control_byte(name))
        out_printf("Set-Cookie: %s=; Expires=Thu, 01 Jan 1970 00:00:00 GMT" COOKIE_ATTRIBUTES,
                   name);
}

int http_send_file(const char *path, char stamped, const char *part1, const char *part2,
                   bool remove_sent) {
    if (!path) return -1;
    struct tm local;
    bool have_time = false;
    if (stamped) {
        time_t now = time(nullptr);
        have_time = now != static_cast<time_t>(-1) && localtime_r(&now, &local);
    }
    const char *base = base_name(path);

    // The tmp dir is open to other programs: a link planted under the name
    // is not followed, and anything but a regular file (a pipe would block
    // the open without O_NONBLOCK) is not sent. Nor is a file of any user
    // but the handler's own or root, who lay out the files sent from there:
    // another user's would pass for the device's backup or log.
    fd_guard file(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return -1;
    // Content-Length is a signed 32-bit number, and only a regular file has
    // a size that its body will match.
    int32_t length = static_cast<int32_t>(st.st_size);
    if (!S_ISREG(st.st_mode) || length != st.st_size || (st.st_uid != 0 && st.st_uid != geteuid()))
        return -1;

    char name[kNameBuffer];
    if (stamped) {
        const char *first = part1 ? part1 : "";
        const char *second = part2 ? part2 : "";
        if (have_time)
            snprintf(name, sizeof name, "%s_%s_%04d.%02d.%02d.%02d.%02d.%02d_%s", first, second,
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, base);
        else
            snprintf(name, sizeof name, "%s_%s_%s", first, second, base);
    } else {
        snprintf(name, sizeof name, "%s", base);
    }
    clean_attachment_name(name, stamped);

    out_puts("Content-Type: application/octet-stream;\r\n");
    out_printf("Content-disposition: attachment; filename=\"%s\"\r\n", name);
    out_printf("Content-Length: %d\r\n", static_cast<int>(length));
    out_puts("\r\n");

    // Never more than the announced length, even when the file grew since
    // fstat; a file that shrank ends the body early. The last piece is held
    // back until the file is removed and the reply marked as ending: a server
    // that stops the handler once it holds the announced length finds nothing
    // left undone.
    char chunk[kChunk];
    int32_t left = length;
    size_t last = 0;
    while (left > 0) {
        size_t want = static_cast<size_t>(left) < kChunk ? static_cast<size_t>(left) : kChunk;
        ssize_t n = read(file.fd, chunk, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<int32_t>(n);
        if (left == 0) {
            last = static_cast<size_t>(n);
            break;
        }
        out_write(chunk, static_cast<size_t>(n));
    }
    if (remove_sent) unlink(path);
    // Marked before the last piece is written (a full one goes out at once,
    // past the buffer): the server may stop the handler the moment it has it.
    out_mark_reply_end();
    out_write(chunk, last);
    out_flush();
    return 0;
}
