// The multipart/form-data reader: fields into a parameter object, the one file
// part to a file, to the daemon (firmware) or to memory.
#ifndef ZEZEZ_INPUT_MULTIPART_H
#define ZEZEZ_INPUT_MULTIPART_H

#include <jansson.h>

// Whether a file part may be stored on behalf of the session with this number
// (never null). The program decides; the reader only asks, and stores nothing
// without a gate.
using upload_gate = bool (*)(const char *session_num);

// -1 on failure, 0 when no file data was handled, else the bytes handled.
int __read_multipart_form_data(char *field_name, char *file_name, const char *dest, char **mem,
                               int mode, json_t *obj, upload_gate gate);

#endif
