#include "cgi/status_api.h"

#include <stdlib.h>
#include <string.h>
#include <jansson.h>

#include "cgi/responses.h"
#include "core/json_text.h"
#include "core/settings.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/cgi_input.h"
#include "input/params.h"
#include "output/headers.h"
#include "output/resident.h"
#include "output/stream.h"

namespace {

// The parameters of one resident request, in the order they are copied.
const char *const kResidentNames[] = {
    "res_json", "res_delex", "res_config_action", "res_config_id", "res_cmd",      "res_cmd_type",
    "res_pos",  "res_buf",   "res_struct_size",   "res_addition",  "res_data_type"};

// Request i of a batch: its numbered parameters become the unnumbered ones the
// bridge reads, so that no value of another request (or of the client's own
// unnumbered ones) leaks into it.
void select_request(int i) {
    // The number is written once, by hand: eleven snprintf calls a request
    // cost more than the copies themselves.
    char digits[12];
    char *d = digits + sizeof digits;
    *--d = '\0';
    unsigned rest = static_cast<unsigned>(i);
    do {
        *--d = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest);
    const size_t digits_size = static_cast<size_t>(digits + sizeof digits - d); // with its NUL
    char numbered[48];
    for (const char *name : kResidentNames) {
        const size_t length = strlen(name);
        memcpy(numbered, name, length);
        memcpy(numbered + length, d, digits_size);
        set_param(params, name, get_param(params, numbered));
    }
}

void print_batch(const char *rq) {
    begin_resident_batch();
    if (strcmp(rq, "y") == 0) {
        resident_query();
        return;
    }
    int n = 0;
    get_int_param(params, "rq", &n);
    // A request can carry parameters for no more requests than this; any
    // beyond would only cost time, up to hours for the largest "rq".
    if (n > MAX_REQUEST_PARAMS) n = MAX_REQUEST_PARAMS;
    out_puts("\"rq\": [\n");
    for (int i = 0; i < n; i++) {
        select_request(i);
        out_puts("{\n");
        resident_query();
        out_puts("},\n");
    }
    // Closes the array after the trailing comma.
    out_puts("null\n]");
}

// A daemon text that stands as a script value of its own.
void print_member(const char *name, const char *text) {
    out_puts(name);
    out_puts(text);
    out_puts(",\n");
}

void print_quoted_member(const char *name, const char *text, const char *after) {
    out_puts(name);
    out_putc('"');
    // A member the daemon left out reads as the empty text.
    print_js_escaped(text ? text : "");
    out_putc('"');
    out_puts(after);
}

void print_autoupdate() {
    daemon_answer answer;
    ReadFromDaemon(178, &answer);
    if (answer.status != DAEMON_OK || !answer.data) return;
    json_t *state = json_text_load(answer.data);
    if (!state) return;
    out_puts("\"autoupdate\": {\n");
    out_printf("\"available\": %d,\n", json_is_true(json_object_get(state, "need_update")) ? 1 : 0);
    print_quoted_member("\"version\": ", json_string_value(json_object_get(state, "version")),
                        ",\n");
    out_printf("\"enable\": %s,\n",
               json_is_true(json_object_get(state, "enable")) ? "true" : "false");
    print_quoted_member("\"server\": ", json_string_value(json_object_get(state, "server")), "\n");
    out_puts("},\n");
    json_decref(state);
}

void print_status_block() {
    // All four procedures run before any of their lines is written.
    int config_status = CallRPC(19, nullptr, 0, 0);
    int need_reset = CallRPC(37, nullptr, 0, 0);
    int password_status = CallRPC(38, nullptr, 0, 0);
    default_conf = CallRPC(41, nullptr, 0, 0);
    out_printf("\"getConfigStatus\":%d,\n\"needReset\":%d,\n\"passwStatus\":%d,\n"
               "\"defaultConf\":%d,\n",
               config_status, need_reset, password_status, default_conf);

    daemon_answer lte;
    ReadFromDaemon(205, &lte);
    out_printf("\"lteStatus\":%d,\n", static_cast<int>(lte.status));
    if (lte.status == 76 && lte.data) print_member("\"lte_subnet\": ", lte.data);

    print_autoupdate();

    daemon_answer usb;
    ReadFromDaemon(82, &usb);
    if (usb.status == DAEMON_OK && usb.data) print_member("\"usb_volume\": ", usb.data);

    out_printf("\"pinstatus\": %d,\n", CallRPC(16, nullptr, 0, 0));

    if (json_conns && answer_connections.data) {
        char *doubled = str_replace("%", "%%", answer_connections.data);
        if (doubled) print_member("\"rpcWAN\": ", doubled);
        free(doubled);
    }

    daemon_answer wifi;
    ReadFromDaemon(35, &wifi);
    if (wifi.status == DAEMON_OK && wifi.data) print_member("\"rpcWiFi\": ", wifi.data);
}

} // namespace

int check_request_token() {
    const char *tokenget = get_param(params, "tokenget");
    const char *session_num = get_param(params, "session_num");
    if (!session_num || default_conf == 20) return 0;
    // Each byte counts as a signed 8-bit value. The sum is kept wide so that a
    // very long session number cannot wrap around into a match.
    long long sum = 0;
    for (const char *p = session_num; *p; p++) sum += static_cast<signed char>(*p);
    if (!tokenget) return 1;
    int value = 0;
    get_int_param(params, "tokenget", &value);
    return value == sum ? 0 : 1;
}

void print_status_response() {
    int auth = get_auth_state();
    if (check_request_token() != 0) return;
    // The device's server maps the header to X_CSRF_TOKEN; any other CGI
    // server passes it under its standard name.
    const char *csrf = getenv("X_CSRF_TOKEN");
    if (!csrf) csrf = getenv("HTTP_X_CSRF_TOKEN");
    if (!csrf || strcmp(csrf, CSRF_TOKEN) != 0) return;

    print_http_header("text/plain");
    begin_script_object();
    out_puts(loaded_data_size ? "\"upload\": true,\n" : "\"upload\": false,\n");

    if (const char *rq = get_param(params, "rq")) {
        print_batch(rq);
        out_puts(",\n");
        print_status_block();
        out_printf("\"auth\": %s,\n", auth ? "true" : "false");
        if (get_param(params, "res_save")) CallRPC(20, nullptr, 0, 0);
    }
    out_puts("\"deviceResponse\": true\n");
    end_script_object();
}
