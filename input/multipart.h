// The multipart/form-data reader: fields into a parameter object, the one file
// part to a file, to the daemon (firmware) or to memory.
#ifndef ZEZEZ_INPUT_MULTIPART_H
#define ZEZEZ_INPUT_MULTIPART_H

#include <jansson.h>

// -1 on failure, 0 when no file data was handled, else the bytes handled.
int __read_multipart_form_data(char *field_name, char *file_name, const char *dest, char **mem,
                               int mode, json_t *obj);

#endif
