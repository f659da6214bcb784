// The dispatcher: the one response a request gets once the lifecycle has set
// it up, and the variables of the information page.
#include "cgi/dispatch.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <jansson.h>
#include <unistd.h>

#include "cgi/responses.h"
#include "cgi/status_api.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/params.h"
#include "output/headers.h"
#include "output/stream.h"
#include "output/template.h"
#include "session/bans.h"
#include "session/store.h"

// The build's source revision; set for this file only, so that a new revision
// rebuilds nothing else.
#ifndef ZEZEZ_WEB_REVISION
#define ZEZEZ_WEB_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {

bool is_text(const char *value, const char *expected) {
    return value && strcmp(value, expected) == 0;
}

// Sends the first of the configuration files that is there and removes it:
// the component that leaves them there expects each to be fetched once. A
// name that holds no regular file counts as missing and is left alone.
void send_configuration(const char *device_name, const char *device_version) {
    static const char *const kNames[] = {CONFIG_XML_NAME, CONFIG_BACKUP_NAME};
    char path[1024];
    for (const char *name : kNames)
        if (tmp_path(path, sizeof path, name) == 0 &&
            http_send_file(path, 1, device_name, device_version, true) == 0)
            return;
}

// 1 when the log was sent.
int send_syslog() {
    char path[1024];
    return tmp_path(path, sizeof path, SYSLOG_NAME) == 0 &&
           http_send_file(path, 0, nullptr, nullptr) == 0;
}

// Pages are named relative to the web root; an absolute name or a ".."
// component would reach any file the handler may read.
bool is_page_name(const char *name) {
    if (name[0] == '/') return false;
    for (const char *p = name; *p;) {
        size_t len = strcspn(p, "/");
        if (len == 2 && p[0] == '.' && p[1] == '.') return false;
        p += len;
        if (*p == '/') p++;
    }
    return true;
}

// The kind of one service of an ATM line, as the information page names it.
const char *wan_kind(const char *service_type, const char *link_type) {
    static const struct {
        const char *service, *link, *kind;
    } kinds[] = {
        {"ip", "MDMVS_EOA", "ipoe"},
        {"ip", "MDMVS_IPOA", "ipoa"},
        {"ppp", "MDMVS_EOA", "pppoe"},
        {"ppp", "MDMVS_PPPOA", "pppoa"},
    };
    if (service_type && link_type)
        for (const auto &k : kinds)
            if (strcmp(service_type, k.service) == 0 && strcmp(link_type, k.link) == 0)
                return k.kind;
    // A service without a type has no kind to show.
    return service_type ? service_type : "";
}

// Appends "circuit/kind|" for every service of an ATM WAN line. An entry that
// would not fit is left out whole, so the list never shows half an entry.
void add_wan_services(json_t *iface, char *wans, size_t size, size_t *used) {
    json_t *pvc = json_object_get(iface, "pvc_settings");
    if (!pvc) return;
    char circuit[64];
    snprintf(circuit, sizeof circuit, "%lld_%lld",
             static_cast<long long>(json_integer_value(json_object_get(pvc, "vpi"))),
             static_cast<long long>(json_integer_value(json_object_get(pvc, "vci"))));
    const char *link_type = json_string_value(json_object_get(iface, "link_type"));
    const char *name;
    json_t *service;
    json_object_foreach(json_object_get(iface, "services"), name, service) {
        const char *kind = wan_kind(json_string_value(json_object_get(service, "type")), link_type);
        int n = snprintf(wans + *used, size - *used, "%s/%s|", circuit, kind);
        if (n >= 0 && static_cast<size_t>(n) < size - *used)
            *used += static_cast<size_t>(n);
        else
            wans[*used] = '\0';
    }
}

void set_lan_variables(json_t *bridge) {
    set_param(params, "LAN_MAC", json_string_value(json_object_get(bridge, "mac")));
    json_t *service = json_object_get(json_object_get(bridge, "services"), "br0");
    if (!service) return;
    if (!json_object_get(service, "useipv6")) {
        set_param(params, "LAN_IP", json_string_value(json_object_get(service, "ip")));
        return;
    }
    // The address without its prefix length; none at all removes the variable.
    const char *ipv6 = json_string_value(json_object_get(service, "ipv6"));
    size_t len = ipv6 ? strcspn(ipv6, "/") : 0;
    if (len == 0) {
        set_param(params, "LAN_IP", nullptr);
        return;
    }
    char *address = strndup(ipv6, len);
    if (!address) return;
    set_param(params, "LAN_IP", address);
    free(address);
}

// A daemon message whose text is a JSON object, or null.
json_t *read_json_message(int id) {
    daemon_answer answer;
    ReadFromDaemon(id, &answer);
    if (answer.status != DAEMON_OK || !answer.data) return nullptr;
    return json_text_load(answer.data);
}

void set_from(json_t *object, const char *variable, const char *member) {
    set_param(params, variable, json_string_value(json_object_get(object, member)));
}

void set_info_variables() {
    constexpr size_t kWans = 4096;
    char wans[kWans] = "|";
    size_t used = 1;
    const char *name;
    json_t *iface;
    json_object_foreach(json_object_get(json_conns, "iface_names"), name, iface) {
        if (is_text(json_string_value(json_object_get(iface, "type")), "atm") &&
            json_is_true(json_object_get(iface, "is_wan")))
            add_wan_services(iface, wans, kWans, &used);
        else if (strcmp(name, "br0") == 0)
            set_lan_variables(iface);
    }
    set_param(params, "WANS", wans);
    set_param(params, "WEB_REVISION", ZEZEZ_WEB_REVISION);

    if (json_t *ids = read_json_message(171)) {
        set_from(ids, "LAN_MAC", "lanmac");
        set_from(ids, "WAN_MAC", "wanmac");
        set_from(ids, "WLAN_MAC", "wlanmac");
        set_from(ids, "HW", "hwrev");
        set_from(ids, "WPS_PIN", "pin");
        json_decref(ids);
    }
    if (json_t *wifi = read_json_message(35)) {
        set_from(wifi, "COUNTRY_CODE", "CountryCode");
        json_decref(wifi);
    }
}

void print_page(const char *view, const char *viewmode) {
    set_param(params, "menu_postfix", "");
    print_http_header("text/html");
    if (view) {
        if (strcmp(view, "info.html") == 0) set_info_variables();
        if (is_page_name(view))
            instant_template_path(view, "");
        else
            out_puts("Can not read templates file!");
        return;
    }
    if (is_text(viewmode, "mobile") && file_exists("mobile/index-mobile.html"))
        instant_template_path("mobile/index-mobile.html", "");
    else
        instant_template_path("index.html", "");
}

// Ends the session on the device, not only in the browser: the number is
// worth nothing from now on, whoever else holds it.
void log_out(const char *session_num) {
    if (remove_auth_session(session_num) < 0) return;
    // An entry without a text expires the browser's cookie.
    json_object_set_new(cookie_to_set, "session_num", json_null());
    json_object_set_new(cookie_to_set, "current_login", json_null());
    print_login_page();
}

} // namespace

dispatch_facts read_dispatch_facts() {
    return {check_ban(getenv("REMOTE_ADDR")),
            get_privilege_session(get_param(params, "session_num"))};
}

void dispatch_request(const dispatch_facts &facts) {
    const char *session_num = get_param(params, "session_num");
    const char *check_auth = get_param(params, "check_auth");

    if (is_text(check_auth, "y")) {
        set_param(params, "rs_type", "javascript");
        print_ban_status(facts.banned > 0 ? 1 : 0);
        return;
    }
    if (facts.privilege != PRIV_ADMIN) {
        print_login_page();
        return;
    }

    const char *action = get_param(params, "v2_action");
    // A logout only by POST: a link or an <img> of another site, which a
    // browser sends without any sign of where it comes from over plain HTTP,
    // must not end the owner's session.
    const char *method = getenv("REQUEST_METHOD");
    if (is_text(action, "logout") && !is_text(method, "POST")) action = nullptr;
    const char *view = get_param(params, "v2_view");
    const char *rs_type = get_param(params, "rs_type");
    const char *viewmode = get_param(params, "viewmode");
    const char *device_name = get_param(params, "DEVICE_VERSION_NAME");
    const char *device_version = get_param(params, "DEVICE_VERSION_VERSION");

    if (action) {
        if (check_request_token() != 0) return;
        if (strcmp(action, "logout") == 0) {
            log_out(session_num);
            return;
        }
        if (strcmp(action, "givemeconfig") == 0) {
            send_configuration(device_name, device_version);
            return;
        }
        if (strcmp(action, "exportlog") == 0 && send_syslog()) return;
    }

    if (is_text(rs_type, "html"))
        print_page(view, viewmode);
    else
        print_status_response();
}
