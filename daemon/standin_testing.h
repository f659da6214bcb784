// Test hook of the daemon client stand-in (daemon/standin.cpp). For tests only;
// the handler never calls it.
#ifndef ZEZEZ_DAEMON_STANDIN_TESTING_H
#define ZEZEZ_DAEMON_STANDIN_TESTING_H

// Lets tests start a fresh process state: forgets the loaded device state, the
// paths taken from the environment (read again on the next call), the identity,
// the resident-client tag and the read and call counters of the message and
// procedure arrays. Texts handed out earlier stay valid.
void daemon_standin_reset();

#endif
