// Bounds the session store: the recount at the end of a request and the
// reset or pruning at the start of the next.
#ifndef ZEZEZ_SESSION_HOUSEKEEPING_H
#define ZEZEZ_SESSION_HOUSEKEEPING_H

int clear_sessions();
int update_sessions_info();

#endif
