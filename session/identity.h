// The request's privilege and whether its client came in over the LAN.
#ifndef ZEZEZ_SESSION_IDENTITY_H
#define ZEZEZ_SESSION_IDENTITY_H

#include <jansson.h>

void set_privilege(int privilege);
int get_privilege();
// Checks the session's credentials with the daemon; returns the privilege set.
int verify_user();
// 1 when the host names the device on its LAN, 0 otherwise.
int check_from_lan(json_t *conns, const char *host);

#endif
