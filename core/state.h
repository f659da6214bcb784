// The process-wide state of one request, in one place.
//
// One process serves one request; main creates these at start and releases
// them at the end. Other modules read and set them as the request goes on.
#ifndef ZEZEZ_CORE_STATE_H
#define ZEZEZ_CORE_STATE_H

#include <jansson.h>

#include "daemon/daemon.h"

// One session record of the store, copied out.
struct session_data {
    int privilege;
    char *login;
    char *password;
    char *ip_address;
};

// The privilege a session record holds once a request has checked it.
constexpr int PRIV_ADMIN = 10;     // the device accepted its credentials
constexpr int PRIV_NONE = 0;       // it has no credentials to check
constexpr int PRIV_BAD_AUTH = 255; // the device refused them

// The classes of session records that the store's housekeeping counts and
// prunes, by the privilege a record holds (docs/store.md says what each
// reset keeps of which).
enum session_class {
    SESSION_UNCHECKED,     // no privilege yet: made by a request that did not end
    SESSION_ADMIN,         // privilege 10: logged in as administrator
    SESSION_NOT_LOGGED_IN, // privilege 0: no credentials
    SESSION_REFUSED,       // any other privilege: credentials the device refused
};

inline session_class class_of_session(json_t *record) {
    json_t *privilege = json_object_get(record, "privilege");
    if (!privilege) return SESSION_UNCHECKED;
    json_int_t value = json_integer_value(privilege);
    return value == PRIV_ADMIN  ? SESSION_ADMIN
           : value == PRIV_NONE ? SESSION_NOT_LOGGED_IN
                                : SESSION_REFUSED;
}

// Request parameters, received cookies and template variables.
extern json_t *params;
// Cookies to send with every header block.
extern json_t *cookie_to_set;
// Variables of the templates' VERSION placeholders.
extern json_t *version;
// A copy of the cookies received.
extern json_t *cookies;
// Template sources "OUT" and "IN"; nothing fills them, they stay null.
extern json_t *data_out;
extern json_t *data_in;

extern session_data session;
// The connections snapshot (message 1), read once per request.
extern daemon_answer answer_connections;
// Its text parsed, only when the answer was status 20 with a text.
extern json_t *json_conns;
// Result of procedure 41; 20 while the device runs its factory configuration.
extern int default_conf;
extern int encrypt_pass;
// 0 no script object begun, 1 "{" written, 2 closed; read by the exit handler.
extern volatile int in_curly_brackets;
// The multipart reader's result.
extern int loaded_data_size;
extern char *zezez_host;
extern char *zezez_port;
extern char cgi_app_name[1024];
extern int current_privilege;

#endif
