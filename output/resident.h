// The resident bridge: one resident request of the status API becomes one
// daemon operation and a fragment of the reply.
#ifndef ZEZEZ_OUTPUT_RESIDENT_H
#define ZEZEZ_OUTPUT_RESIDENT_H

#include "daemon/daemon.h"

int resident_query();
void print_resident_response(daemon_records *records, int fields, daemon_answer *answer);
void print_js_object(char **fields, int count);

#endif
