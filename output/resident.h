// The resident bridge: one resident request of the status API becomes one
// daemon operation and a fragment of the reply.
#ifndef ZEZEZ_OUTPUT_RESIDENT_H
#define ZEZEZ_OUTPUT_RESIDENT_H

#include "daemon/daemon.h"

// Bounds on what the resident requests of one status API request may make the
// handler and the daemon hold: a record may have at most MAX_RECORD_FIELDS
// fields (res_struct_size, and the pieces of a field write's res_buf); a batch
// may move at most MAX_BATCH_FIELDS fields (named by res_struct_size or
// pieces, or read: each record read counts its fields, at least one) and
// MAX_BATCH_TEXT bytes of texts (sent: a JSON text as escaped, the pieces'
// values; received: every answer's text and record value). A request beyond a
// bound makes no daemon operation and answers "status":0, as one missing a
// parameter it needs; a read whose answer overruns what is left is answered
// so too, and spends all the batch had left of that bound.
constexpr int MAX_RECORD_FIELDS = 512;
constexpr long MAX_BATCH_FIELDS = 65536;
constexpr long MAX_BATCH_TEXT = 512 * 1024;

// Gives the requests that follow the bounds of a whole batch.
void begin_resident_batch();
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
