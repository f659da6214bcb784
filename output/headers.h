// Header blocks, cookies and file downloads.
#ifndef ZEZEZ_OUTPUT_HEADERS_H
#define ZEZEZ_OUTPUT_HEADERS_H

#include <stddef.h>

// The standard header block: status line (a "Status" header instead when
// ZEZEZ_CGI_STATUS is "1"), content type (text/plain when null), the
// cache-defeating lines, the cookies to set and the empty line.
void print_http_header(const char *content_type);
// One Set-Cookie line for each entry of cookie_to_set; an entry holding JSON
// null expires that cookie.
void flush_cookie();
// One Set-Cookie line per pair whose two texts are present. A name holding a
// control byte, or a value holding anything but cookie octets (0x21 to 0x7E
// without quote, comma, semicolon and backslash), is not written.
void set_cookie(const char *name, const char *value, const char *name2, const char *value2);
// Expires the cookie in the browser.
void clear_cookie(const char *name);
// Sends the file as an attachment; with stamped set, its name is prefixed by
// the two parts and the local time. Writes nothing and returns -1 when the
// path is not a regular file (a link is not followed) or cannot be opened;
// 0 once it was sent. With remove_sent the file is removed once it has been
// read, before the body's last bytes go out. The download is the whole reply:
// it ends with out_mark_reply_end.
int http_send_file(const char *path, char stamped, const char *part1, const char *part2,
                   bool remove_sent = false);

// The "Last-Modified" line with the current time, nothing when the clock
// cannot be read. Shared with the plain header set of the template pages.
void print_last_modified();
// The UTC time t (seconds since 1970) as an HTTP date without its zone, such
// as "Sat, 12 Dec 2026 16:45:09". 0, or -1 when it does not fit or t lies
// outside the years 1970 to 9999.
int format_http_date(long long t, char *out, size_t size);

#endif
