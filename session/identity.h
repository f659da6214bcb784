// The request's privilege and whether its client came in over the LAN.
#ifndef ZEZEZ_SESSION_IDENTITY_H
#define ZEZEZ_SESSION_IDENTITY_H

#include <jansson.h>
#include <stddef.h>

#include "core/state.h"

void set_privilege(int privilege);
int get_privilege();
// Checks the session's credentials with the daemon; returns the privilege set.
int verify_user();
// The privilege of a session that is not administrator, for a request that
// presents no credentials, without asking the daemon: refused stored
// credentials stay refused (and the login page says so), anything else is no
// privilege. Returns the privilege set.
int keep_verdict(const session_data &s);
// True when the len bytes of name (one trailing dot aside, in any case) are
// one of the names in list, which separates them by commas; spaces around a
// name are not part of it. An empty name is none.
bool is_device_name(const char *list, const char *name, size_t len);
// 1 when the host names the device on its LAN, 0 otherwise.
int check_from_lan(json_t *conns, const char *host);

#endif
