// Login attempts and bans per client address.
#ifndef ZEZEZ_SESSION_BANS_H
#define ZEZEZ_SESSION_BANS_H

int update_auth_session(const char *id, const char *address, const char *login,
                        const char *password);
int update_auth_privilege(const char *id, int privilege);
// Seconds of ban left (1 to 180), 0 not banned or just lifted, -1 on failure.
int check_ban(const char *address);
// Like check_ban, but only reads: 1 banned, 0 not, -1 on failure.
int peek_ban(const char *address);

#endif
