// The parameter store and the string utilities that every stage shares.
//
// A parameter object is a JSON object of strings. Texts handed out by the store
// belong to it and stay valid until the request ends, even after their entry
// is replaced or deleted; texts returned by the utilities belong to the caller.
#ifndef ZEZEZ_INPUT_PARAMS_H
#define ZEZEZ_INPUT_PARAMS_H

#include <jansson.h>

void add_param(json_t *obj, const char *name, const char *value);
void set_param(json_t *obj, const char *name, const char *value);
const char *get_param(json_t *obj, const char *name);
const char *get_int_param(json_t *obj, const char *name, int *value);
// A string as stored; an object or array as new compact JSON text (caller frees).
const char *__get_param(json_t *obj, const char *name);
void parse_param(json_t *obj, const char *line);
void free_parameters(json_t *obj);
json_t *json_object_get_by_fullname(json_t *root, const char *path);

char *rand_string(int n);
int file_exists(const char *path);
char *chr_replace(char from, char to, const char *text);
char *str_replace(const char *pattern, const char *replacement, const char *subject);
char *strip_quot(char *text);

// Kept by the store so that the signal handler can tell an HTML reply without
// touching the JSON object it may have interrupted: 0 no "rs_type" in params,
// 1 exactly "html", 2 any other value.
extern volatile int params_rs_type_kind;

#endif
