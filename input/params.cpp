/*
 * Keeps request parameters as string members of jansson objects, plus the string helpers the other
 * stages share. Each value that add_param replaces or deletes goes into one shared retired array
 * instead of being freed, so a text that get_param returned earlier stays readable.
 * free_parameters releases the object and that array together, and every text handed out becomes
 * invalid after it. Setting or deleting "rs_type" on the global params object also updates
 * params_rs_type_kind.
 */
#include "input/params.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "core/state.h"

volatile int params_rs_type_kind = 0;

namespace {

// Values replaced or deleted while the request runs. Texts handed out earlier
// point into them, so they live until the parameter objects are released.
json_t *retired_values = nullptr;

// The append takes its own reference, so deleting the entry from its object afterwards leaves the
// value alive here.
void retire(json_t *value) {
    if (!value) return;
    if (!retired_values) retired_values = json_array();
    if (retired_values) json_array_append(retired_values, value);
}

// For example "html" gives 1, "json" gives 2 and a deletion gives 0; other objects never change
// the flag.
void note_rs_type(json_t *obj, const char *name, const char *value) {
    if (obj != params || strcmp(name, "rs_type") != 0) return;
    params_rs_type_kind = !value ? 0 : strcmp(value, "html") == 0 ? 1 : 2;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

// A null value deletes the entry, and deleting a missing name does nothing.
void add_param(json_t *obj, const char *name, const char *value) {
    if (!obj || !name) return;
    json_t *old = json_object_get(obj, name);
    if (!value) {
        if (!old) return;
        retire(old);
        json_object_del(obj, name);
        note_rs_type(obj, name, nullptr);
        return;
    }
    // The same text again changes nothing (the device's version, for one,
    // is set twice a request).
    if (json_is_string(old) && strcmp(json_string_value(old), value) == 0 &&
        json_string_length(old) == strlen(value))
        return;
    json_t *str = json_string(value);
    if (!str) return; // not UTF-8, or no memory: the earlier value stays
    if (old) retire(old);
    if (json_object_set_new(obj, name, str) == 0) note_rs_type(obj, name, value);
}

void set_param(json_t *obj, const char *name, const char *value) {
    add_param(obj, name, value);
}

const char *get_param(json_t *obj, const char *name) {
    if (!obj || !name) return nullptr;
    return json_string_value(json_object_get(obj, name));
}

// atoi reads text that is not a number as 0, but the text is still returned, so callers can tell a
// present parameter from a missing one.
const char *get_int_param(json_t *obj, const char *name, int *value) {
    const char *text = get_param(obj, name);
    if (text && value) *value = atoi(text);
    return text;
}

// A number, boolean or null member yields nullptr, just like a missing one.
const char *__get_param(json_t *obj, const char *name) {
    if (!obj || !name) return nullptr;
    json_t *v = json_object_get(obj, name);
    if (json_is_string(v)) return json_string_value(v);
    if (json_is_object(v) || json_is_array(v)) return json_dumps(v, JSON_COMPACT);
    return nullptr;
}

// For "mode = fast" the name is "mode" and the value is "fast"; only leading blanks are skipped,
// so a trailing newline stays in the value.
void parse_param(json_t *obj, const char *line) {
    if (!line) return;
    // The separator is searched from the line's very first character, so a
    // line with leading blanks has its separator at position 0 and is ignored.
    const char *sep = strpbrk(line, " =");
    // A line with nothing after the separator, such as "name=", is ignored rather than storing an
    // empty value.
    if (!sep || sep == line || sep[1] == '\0') return;

    const char *name = line;
    while (is_space(*name)) name++;
    if (*name == '#') return;
    size_t name_len = strcspn(name, " =\n");

    const char *value = sep + 1;
    while (is_space(*value)) value++;

    char *copy = strndup(name, name_len);
    if (!copy) return;
    add_param(obj, copy, value);
    free(copy);
}

// Releases the retired values along with obj, so this must come only after no earlier text is
// used; the store then starts with an empty retired list.
void free_parameters(json_t *obj) {
    if (obj == params) params_rs_type_kind = 0;
    json_decref(obj);
    json_decref(retired_values);
    retired_values = nullptr;
}

// Empty segments are skipped, so "a//b/" looks up "a" and then "b", and an empty path returns root
// itself.
json_t *json_object_get_by_fullname(json_t *root, const char *path) {
    if (!root || !path) return nullptr;
    json_t *cur = root;
    const char *p = path;
    char segment[1024];
    while (*p) {
        while (*p == '/') p++;
        if (!*p) break;
        size_t len = strcspn(p, "/");
        if (len >= sizeof segment) return nullptr; // no member has a key this long
        memcpy(segment, p, len);
        segment[len] = '\0';
        cur = json_object_get(cur, segment);
        if (!cur) return nullptr;
        p += len;
    }
    return cur;
}

// The caller frees the result; a negative n or a failed getrandom gives nullptr.
char *rand_string(int n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    constexpr unsigned kAlphabet = sizeof alphabet - 1;
    // Bytes at or above this limit are drawn again so that every character is
    // equally likely (256 is not a multiple of 62).
    constexpr unsigned kLimit = 256 - 256 % kAlphabet;
    // Here kLimit is 248, so bytes 248 to 255 are dropped and drawn again.
    if (n < 0) return nullptr;
    char *s = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!s) return nullptr;
    unsigned char pool[64];
    size_t avail = 0, pos = 0;
    for (int i = 0; i < n;) {
        if (pos == avail) {
            ssize_t got = getrandom(pool, sizeof pool, 0);
            if (got <= 0) {
                free(s);
                return nullptr;
            }
            avail = static_cast<size_t>(got);
            pos = 0;
        }
        unsigned char b = pool[pos++];
        if (b < kLimit) s[i++] = alphabet[b % kAlphabet];
    }
    s[n] = '\0';
    return s;
}

// Reports whether the path can be opened for reading by this process, not merely whether it
// exists.
int file_exists(const char *path) {
    if (!path) return 0;
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    fclose(f);
    return 1;
}

char *chr_replace(char from, char to, const char *text) {
    constexpr size_t kBuf = 1024;
    if (!text || from == '\0') return nullptr;
    size_t len = strlen(text);
    // The result must fit the 1024-byte buffer, so texts of 1024 bytes or more give nullptr; a to
    // of '\0' deletes each match, so "a-b" with '-' becomes "ab".
    if (len >= kBuf) return nullptr;
    char buf[kBuf];
    size_t w = 0;
    for (size_t r = 0; r < len; r++) {
        if (text[r] != from)
            buf[w++] = text[r];
        else if (to != '\0')
            buf[w++] = to;
    }
    buf[w] = '\0';
    return strdup(buf);
}

char *str_replace(const char *pattern, const char *replacement, const char *subject) {
    if (!subject) return nullptr;
    size_t plen = pattern ? strlen(pattern) : 0;
    if (plen == 0) return strdup(subject);
    size_t rlen = strlen(replacement);

    size_t count = 0;
    // Matches are counted without overlap, so "aa" occurs once in "aaa", matching the copy loop
    // below.
    for (const char *p = strstr(subject, pattern); p; p = strstr(p + plen, pattern)) count++;
    size_t slen = strlen(subject);
    // For example, replacing "%" with "%%" in "5%" gives 2 - 1 + 2 = 3 bytes.
    size_t out_len = slen - count * plen + count * rlen;
    char *out = static_cast<char *>(malloc(out_len + 1));
    if (!out) return nullptr;

    char *w = out;
    const char *r = subject;
    for (const char *p = strstr(r, pattern); p; p = strstr(r, pattern)) {
        memcpy(w, r, static_cast<size_t>(p - r));
        w += p - r;
        memcpy(w, replacement, rlen);
        w += rlen;
        r = p + plen;
    }
    strcpy(w, r);
    return out;
}

// Works in place and only on the first line; `"ab\"` becomes `ab"`, and the returned pointer may
// lie one byte past text.
char *strip_quot(char *text) {
    if (!text || !*text) return nullptr;
    if (strcmp(text, "\"\"") == 0) {
        text[0] = '\0';
        return text;
    }
    char *s = text;
    if (*s == '"' || *s == '\\') s++;
    size_t line = strcspn(s, "\n");
    if (line > 0 && s[line - 1] == '"') {
        s[line - 1] = '\0';
        if (line >= 2 && s[line - 2] == '\\') s[line - 2] = '"';
    }
    return s;
}
