// The resident bridge: one resident request of the status API becomes one
// daemon operation and a fragment of the reply.
#ifndef ZEZEZ_OUTPUT_RESIDENT_H
#define ZEZEZ_OUTPUT_RESIDENT_H

#include "daemon/daemon.h"

// Carries out the resident request held in the unnumbered res_ parameters and
// writes its members (no braces around them). Always 0.
int resident_query();
// "status" and, when records is not null, the "records" list of records of
// `fields` fields each.
void print_resident_response(daemon_records *records, int fields, daemon_answer *answer);
// One record as a script object literal {val0:"a", val1:null}.
void print_js_object(char **fields, int count);
// Writes text as the inside of a script string literal: backslash, double
// quote and bytes below 0x20 escaped, every other byte as it is.
void print_js_escaped(const char *text);

#endif
