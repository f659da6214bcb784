/*
 * Writes the login and ban replies: a template page when "rs_type" is "html", otherwise a script
 * object written between begin_script_object and end_script_object. That pair moves
 * in_curly_brackets from 0 (nothing written) to 1 (object open) to 2 (closed), which tells the
 * exit handler how much of the object it must finish.
 */
#include "cgi/responses.h"

#include <stdlib.h>
#include <string.h>

#include "core/state.h"
#include "input/params.h"
#include "output/headers.h"
#include "output/stream.h"
#include "output/template.h"
#include "session/bans.h"
#include "session/store.h"

namespace {

bool is_html_reply() {
    const char *rs_type = get_param(params, "rs_type");
    return rs_type && strcmp(rs_type, "html") == 0;
}

const char *word(bool b) {
    return b ? "true" : "false";
}

} // namespace

void begin_script_object() {
    // Set before the write, so a process that ends during out_puts still counts as having opened
    // nothing.
    in_curly_brackets = 0;
    out_puts("{\n");
    in_curly_brackets = 1;
}

void end_script_object() {
    out_puts("}\n");
    in_curly_brackets = 2;
}

void print_template_page(const char *name) {
    // The order differs from print_http_header and there is no status line:
    // the login and ban pages have always gone out like this.
    out_puts("Pragma: no-cache\r\n");
    out_puts("Cache-Control: no-cache, must-revalidate\r\n");
    out_puts("Content-type: text/html\r\n");
    out_puts("Expires: Tue, 02 Jan 2000 01:00:00 GMT\r\n");
    print_last_modified();
    flush_cookie();
    out_puts("\r\n");
    instant_template(name);
}

void print_ban_status(int banned) {
    if (is_html_reply()) {
        print_template_page("login_ban_pc");
        return;
    }
    // A session the store does not know counts as privilege 0.
    session_data record = {0, nullptr, nullptr, nullptr};
    if (const char *sid = get_param(params, "session_num")) get_session_date(sid, &record);
    bool auth = record.privilege == PRIV_ADMIN || record.privilege == PRIV_NONE;
    // The record owns these three strings; free ignores any that the lookup left null.
    free(record.login);
    free(record.password);
    free(record.ip_address);

    print_http_header("text/html");
    begin_script_object();
    // Only a value of exactly 1 reads as banned.
    out_printf("is_ban: %s,\n", word(banned == 1));
    out_printf("is_auth: %s\n", word(auth));
    end_script_object();
}

void print_login_page() {
    if (is_html_reply()) {
        const char *viewmode = get_param(params, "viewmode");
        bool mobile =
            viewmode && strcmp(viewmode, "mobile") == 0 && file_exists("mobile/index-mobile.html");
        print_template_page(mobile ? "login_template_mobile" : "login_template_pc");
        return;
    }
    // A failed check counts as not banned.
    bool banned = check_ban(getenv("REMOTE_ADDR")) > 0;
    print_http_header("text/plain");
    begin_script_object();
    out_puts("auth: false,\n");
    out_puts("deviceResponse: true,\n");
    out_printf("checkLogin: %s\n", word(banned));
    end_script_object();
}
