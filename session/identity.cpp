#include "session/identity.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/settings.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/params.h"
#include "session/store.h"

namespace {

constexpr int kMessageAuthCheck = 187;
constexpr int kStatusRefused = 58;

// True when host is exactly the address in text; with cut, the address is
// the first run of characters other than "/" (an IPv6 address may carry its
// prefix length). An empty address names no host.
bool names_host(const char *text, const char *host, bool cut) {
    if (!text) return false;
    if (cut) text += strspn(text, "/");
    size_t len = cut ? strcspn(text, "/") : strlen(text);
    return len > 0 && strlen(host) == len && strncasecmp(host, text, len) == 0;
}

} // namespace

bool is_device_name(const char *list, const char *name, size_t len) {
    // "my.router." is the same name as "my.router", written whole.
    if (len > 0 && name[len - 1] == '.') len--;
    if (len == 0) return false;
    while (*list) {
        list += strspn(list, " ,");
        size_t entry = strcspn(list, ",");
        size_t used = entry;
        while (used > 0 && list[used - 1] == ' ') used--;
        if (used == len && strncasecmp(list, name, len) == 0) return true;
        list += entry;
    }
    return false;
}

void set_privilege(int privilege) {
    current_privilege = privilege;
}

int get_privilege() {
    return current_privilege;
}

int verify_user() {
    session_data s = {0, nullptr, nullptr, nullptr};
    get_session_date(get_param(params, "session_num"), &s);
    int privilege = PRIV_NONE;
    if (s.login && s.password) {
        // Asked under the identity set beforehand, normally the session's own.
        daemon_answer answer;
        if (ReadFromDaemon(kMessageAuthCheck, &answer) != 0 && answer.status != kStatusRefused) {
            privilege = PRIV_ADMIN;
        } else {
            set_param(params, "loginmes_key", "bad_auth");
            privilege = PRIV_BAD_AUTH;
        }
    }
    set_privilege(privilege);
    free(s.login);
    free(s.password);
    free(s.ip_address);
    return privilege;
}

int keep_verdict(const session_data &s) {
    int privilege = PRIV_NONE;
    if (s.login && s.password && s.privilege != PRIV_NONE && s.privilege != PRIV_ADMIN) {
        set_param(params, "loginmes_key", "bad_auth");
        privilege = PRIV_BAD_AUTH;
    }
    set_privilege(privilege);
    return privilege;
}

int check_from_lan(json_t *conns, const char *host) {
    // A request that names no host gives nothing to match: not trusted.
    if (!host || !conns) return 0;
    json_t *service = json_object_get_by_fullname(conns, "iface_names/br0/services/br0");
    // Whole addresses only: with a LAN address of 192.168.0.1 the host
    // 192.168.0.10 is somewhere else.
    if (names_host(json_string_value(json_object_get(service, "ip")), host, false)) return 1;
    if (json_is_true(json_object_get(service, "useipv6")) &&
        (names_host(json_string_value(json_object_get(service, "ipv6")), host, true) ||
         names_host(json_string_value(json_object_get(service, "alias_ipv6")), host, true)))
        return 1;
    return is_device_name(LOCAL_HOSTNAMES, host, strlen(host)) ? 1 : 0;
}
