#include "cgi/lifecycle.h"

#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/sanitizer.h"
#include "core/settings.h"
#include "core/state.h"
#include "input/cgi_input.h"
#include "input/params.h"
#include "output/stream.h"
#include "session/bans.h"
#include "session/identity.h"
#include "session/store.h"

void split_http_host(const char *text, char **host, char **port) {
    *host = *port = nullptr;
    if (!text) return;
    char *copy = strdup(text);
    if (!copy) return;
    static const char kSeparators[] = ":\n\r";
    char *save = nullptr;
    char *rest = copy;
    const char *h = nullptr;
    if (char *open = strchr(copy, '[')) {
        h = open + 1;
        char *close = strchr(open + 1, ']');
        if (close) {
            *close = '\0';
            rest = close + 1;
        } else {
            rest = open + strlen(open); // no port after an unclosed bracket
        }
        if (!*h) h = nullptr;
    } else {
        h = strtok_r(copy, kSeparators, &save);
        rest = nullptr; // go on with the same tokenizer
    }
    const char *p = strtok_r(rest, kSeparators, &save);
    if (h) *host = strdup(h);
    if (p) *port = strdup(p);
    free(copy);
}

namespace {

// Whether an Origin or Referer, "scheme://host[:port]" and perhaps a path,
// names the host[:port] the request was sent to (any scheme, any case).
bool names_host(const char *url, const char *host) {
    static const char kScheme[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.";
    size_t scheme = strspn(url, kScheme);
    if (!host || scheme == 0 || strncmp(url + scheme, "://", 3) != 0) return false;
    const char *authority = url + scheme + 3;
    size_t len = strcspn(authority, "/?#");
    return len == strlen(host) && strncasecmp(authority, host, len) == 0;
}

// An empty header tells nothing, as a missing one.
const char *header(const char *name) {
    const char *value = getenv(name);
    return value && *value ? value : nullptr;
}

// Whether a Host names this device, its port aside: an IPv4 address, an
// IPv6 address in brackets, localhost, or one of the device's own names. A
// page whose own name the attacker has pointed at the device (DNS rebinding)
// reaches it under that name, and to the browser it is then the same origin.
bool names_this_device(const char *http_host) {
    char host[256]; // the longest DNS name is 253 bytes
    size_t len;
    if (*http_host == '[') {
        const char *close = strchr(http_host, ']');
        if (!close || (close[1] && close[1] != ':')) return false;
        len = static_cast<size_t>(close - http_host - 1);
        if (len >= sizeof host) return false;
        memcpy(host, http_host + 1, len);
        host[len] = '\0';
        struct in6_addr v6;
        return inet_pton(AF_INET6, host, &v6) == 1;
    }
    len = strcspn(http_host, ":");
    if (len >= sizeof host) return false;
    memcpy(host, http_host, len);
    host[len] = '\0';
    struct in_addr v4;
    return inet_pton(AF_INET, host, &v4) == 1 || is_device_name("localhost", host, len) ||
           is_device_name(LOCAL_HOSTNAMES, host, len);
}

} // namespace

bool is_cross_site_request() {
    // A request sent to a name that is not the device's is another site's,
    // whatever its other headers say. Browsers always send the Host; only
    // other clients leave it out.
    if (const char *host = header("HTTP_HOST"))
        if (!names_this_device(host)) return true;
    // Browsers send Sec-Fetch-Site with every request; Origin and Referer
    // speak only for those that do not.
    if (const char *site = header("HTTP_SEC_FETCH_SITE"))
        return strcasecmp(site, "cross-site") == 0 || strcasecmp(site, "same-site") == 0;
    const char *host = getenv("HTTP_HOST");
    if (const char *origin = header("HTTP_ORIGIN"))
        return strcasecmp(origin, "null") == 0 || !names_host(origin, host);
    if (const char *referer = header("HTTP_REFERER")) return !names_host(referer, host);
    return false;
}

bool upload_allowed(const char *session_num) {
    const char *address = getenv("REMOTE_ADDR");
    return address && get_privilege_session(session_num) == PRIV_ADMIN && peek_ban(address) == 0;
}

void exit_handler(int status) {
    if (status != 0) {
        const char *rs_type = get_param(params, "rs_type");
        if (rs_type && strcmp(rs_type, "javascript") != 0) {
            out_printf("%s %d", "CGI exited with code", status);
        } else if (in_curly_brackets == 1) {
            out_puts("}");
        } else if (in_curly_brackets == 0) {
            out_puts("{}");
        }
    }
    // The reply is whole: it is not held up while the body trickles in.
    out_mark_reply_end();
    out_flush();
    drain_request_body();
    // A server learns that a reply is whole when every copy of our output and
    // error pipes is closed (fcgiwrap waits for both); left to the exit they
    // close only after the kernel has torn the address space down, which
    // costs the server's turn as much as a small reply. Only after the drain:
    // a server that streams the body stops feeding it at our end of output.
    close(STDOUT_FILENO);
    // Where the leak checker reports at the exit, its report needs it.
    if (!ADDRESS_SANITIZED) close(STDERR_FILENO);
}

void end_process(int status) {
    exit_handler(status);
    exit(status);
}

void signal_handler(int signum) {
    const char *name = signum == SIGSEGV ? "SIGSEGV" : signum == SIGTERM ? "SIGTERM" : "SIGINT";
    // Everything below is write(2), unlink(2) and _exit(2): the handler may have
    // interrupted malloc, stdio or the JSON library.
    remove_unfinished_files();
    // Once the reply is ending (a download's last piece, the exit handler's
    // tail) nothing more is written: the server may hold all of it already and
    // have closed the pipe (a write would end the process with SIGPIPE), and
    // the last write may have gone out without the buffer knowing it yet (the
    // signal came between the write and its count), so a flush would send it
    // twice.
    if (out_reply_ended()) _exit(0);
    out_flush_from_signal();
    if (params_rs_type_kind == 1) {
        out_write_from_signal("CGI exited by ");
        out_write_from_signal(name);
    } else {
        out_write_from_signal("signum: \"");
        out_write_from_signal(name);
        out_write_from_signal("\"\n}\n");
    }
    // Status 0: the exit handler would write nothing more.
    _exit(0);
}
