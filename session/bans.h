// Login attempts and bans per client address.
#ifndef ZEZEZ_SESSION_BANS_H
#define ZEZEZ_SESSION_BANS_H

// Waits until the credential checks of earlier requests from address are
// over, and holds the turn until end_login_turn or the end of the process (a
// killed process gives it up too). Only requests that carry credentials take
// a turn. 0, or -1 when it cannot be taken.
int take_login_turn(const char *address);
void end_login_turn();

int update_auth_session(const char *id, const char *address, const char *login,
                        const char *password);
// Counts a refused submission of this process's update_auth_session against
// its address even when the session record has gone meanwhile.
int update_auth_privilege(const char *id, int privilege);
// Seconds of ban left (1 to 180), 0 not banned or just lifted, -1 on failure.
int check_ban(const char *address);
// The guessing budget that all addresses share: at most GUESS_BUDGET refused
// credential checks in a window of GUESS_WINDOW_SECONDS from its first one.
// Takes one check of it for this request (given back by
// update_auth_privilege unless the check is refused): 0, or the seconds left
// of a spent window, or -1 on failure.
constexpr int GUESS_BUDGET = 10;
constexpr int GUESS_WINDOW_SECONDS = 180;
int take_guess();
// Like check_ban, but only reads: 1 banned, 0 not, -1 on failure.
int peek_ban(const char *address);

#endif
