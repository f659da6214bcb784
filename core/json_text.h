// Reading JSON texts: the daemon's answers and the device's files.
//
// The same value as json_loadb(text, length, 0, nullptr) gives, and null
// where that gives null; plain texts (objects, arrays, strings with the short
// escapes, integers, literals) are read several times faster than the
// general loader reads them, anything else is left to it.
#ifndef ZEZEZ_CORE_JSON_TEXT_H
#define ZEZEZ_CORE_JSON_TEXT_H

#include <stddef.h>
#include <jansson.h>

json_t *json_text_load(const char *text, size_t length);
// Length of the valid multi-byte UTF-8 sequence at s (before end), or 0: the
// sequences the JSON loader accepts (no overlong forms, surrogates or code
// points past U+10FFFF). A single byte below 0x80 is not one: it gives 0.
size_t utf8_length(const unsigned char *s, const unsigned char *end);
// The number of plain bytes at p, counted a machine word at a time and
// stopping at the last whole word before end: printable ASCII (0x20 to 0x7e)
// other than '"' and '\\', the bytes a JSON string holds as they are. Its
// caller reads on byte by byte from there.
size_t json_plain_run(const unsigned char *p, const unsigned char *end);
// A text ending at its NUL, as json_loads(text, 0, nullptr) reads it.
json_t *json_text_load(const char *text);

#endif
