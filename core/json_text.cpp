#include "core/json_text.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/json_arena.h"

size_t utf8_length(const unsigned char *s, const unsigned char *end) {
    unsigned char c = s[0];
    size_t n;
    uint32_t code;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - s) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && code < 0x800) || (n == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return n;
}

size_t json_plain_run(const unsigned char *p, const unsigned char *end) {
    constexpr size_t kOnes = ~static_cast<size_t>(0) / 255;
    constexpr size_t kHighs = kOnes * 0x80;
    const unsigned char *start = p;
    while (static_cast<size_t>(end - p) >= sizeof(size_t)) {
        size_t w;
        memcpy(&w, p, sizeof w);
        // A byte's high bit is set in special where it is not plain, and
        // maybe in bytes of higher order than such a byte: in memory order
        // the first one marked is the first not plain on a little-endian
        // machine; on a big-endian one a mark may come early, which only
        // ends the run sooner.
        const size_t quote = w ^ (kOnes * '"');
        const size_t backslash = w ^ (kOnes * '\\');
        const size_t del = w ^ (kOnes * 0x7f);
        const size_t special = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash) | ((del - kOnes) & ~del) | w) &
                               kHighs;
        if (special) {
            const auto bits = static_cast<unsigned long long>(special);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            const int zeros = __builtin_clzll(bits) - 8 * (8 - static_cast<int>(sizeof w));
#else
            const int zeros = __builtin_ctzll(bits);
#endif
            return static_cast<size_t>(p - start) + static_cast<size_t>(zeros / 8);
        }
        p += sizeof w;
    }
    return static_cast<size_t>(p - start);
}

namespace {

// Deeper texts go to the general loader, which has its own, larger limit.
constexpr int MAX_DEPTH = 64;

// A strict reader of the plain subset: every text it accepts, the general
// loader accepts too and reads to the same value; on anything else (a \u
// escape, a fraction or exponent, a long integer, an escaped key, deep
// nesting, any error) it gives up and the general loader decides.
struct plain_reader {
    const unsigned char *p, *end;
    char *scratch = nullptr; // unescaped strings
    size_t scratch_size = 0;

    plain_reader(const char *text, size_t length)
        : p(reinterpret_cast<const unsigned char *>(text)), end(p + length) {}
    plain_reader(const plain_reader &) = delete;
    plain_reader &operator=(const plain_reader &) = delete;
    ~plain_reader() { free(scratch); }

    void skip_space() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
    }
    bool take(unsigned char c) {
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }

    // A string from its opening quote. Its bytes stay in the text unless it
    // has escapes; then they are unescaped into scratch, valid until the next
    // string is read.
    bool string(const char **text, size_t *length, bool escapes) {
        if (!take('"')) return false;
        const unsigned char *start = p;
        bool escaped = false;
        for (;;) {
            p += json_plain_run(p, end);
            if (p == end) return false;
            unsigned char c = *p;
            if (c == '"') break;
            if (c < 0x20) return false;
            if (c == '\\') {
                if (!escapes || end - p < 2) return false;
                switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                default:
                    return false;
                }
                escaped = true;
                p += 2;
            } else if (c >= 0x80) {
                size_t n = utf8_length(p, end);
                if (n == 0) return false;
                p += n;
            } else {
                ++p;
            }
        }
        size_t raw = static_cast<size_t>(p - start);
        ++p;
        if (!escaped) {
            *text = reinterpret_cast<const char *>(start);
            *length = raw;
            return true;
        }
        if (raw > scratch_size) {
            char *bigger = static_cast<char *>(realloc(scratch, raw));
            if (!bigger) return false;
            scratch = bigger;
            scratch_size = raw;
        }
        char *t = scratch;
        for (const unsigned char *s = start; s < start + raw; ++s) {
            if (*s != '\\') {
                *t++ = static_cast<char>(*s);
                continue;
            }
            switch (*++s) {
            case 'b':
                *t++ = '\b';
                break;
            case 'f':
                *t++ = '\f';
                break;
            case 'n':
                *t++ = '\n';
                break;
            case 'r':
                *t++ = '\r';
                break;
            case 't':
                *t++ = '\t';
                break;
            default:
                *t++ = static_cast<char>(*s);
                break; // '"', '\\', '/'
            }
        }
        *text = scratch;
        *length = static_cast<size_t>(t - scratch);
        return true;
    }

    json_t *integer() {
        bool negative = take('-');
        const unsigned char *digits = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        size_t n = static_cast<size_t>(p - digits);
        // Eighteen digits are always within range.
        if (n == 0 || n > 18 || (digits[0] == '0' && n > 1)) return nullptr;
        if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return nullptr;
        long long value = 0;
        for (const unsigned char *d = digits; d < p; ++d) value = value * 10 + (*d - '0');
        return json_integer(negative ? -value : value);
    }

    json_t *literal(const char *word, size_t length, json_t *value) {
        if (static_cast<size_t>(end - p) < length || memcmp(p, word, length) != 0) return nullptr;
        p += length;
        return value;
    }

    json_t *value(int depth) {
        if (p == end) return nullptr;
        switch (*p) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"': {
            const char *text;
            size_t length;
            return string(&text, &length, true) ? json_stringn_nocheck(text, length) : nullptr;
        }
        case 't':
            return literal("true", 4, json_true());
        case 'f':
            return literal("false", 5, json_false());
        case 'n':
            return literal("null", 4, json_null());
        default:
            return integer();
        }
    }

    json_t *object(int depth) {
        if (depth > MAX_DEPTH) return nullptr;
        ++p;
        json_t *obj = json_object();
        if (!obj) return nullptr;
        skip_space();
        if (take('}')) return obj;
        for (;;) {
            const char *key;
            size_t length;
            json_t *member = nullptr;
            // A key with escapes would need a scratch of its own: rare enough
            // to leave to the general loader.
            if (!string(&key, &length, false)) break;
            skip_space();
            if (!take(':')) break;
            skip_space();
            if (!(member = value(depth)) || json_object_setn_new_nocheck(obj, key, length, member))
                break;
            skip_space();
            if (take('}')) return obj;
            if (!take(',')) break;
            skip_space();
        }
        json_decref(obj);
        return nullptr;
    }

    json_t *array(int depth) {
        if (depth > MAX_DEPTH) return nullptr;
        ++p;
        json_t *arr = json_array();
        if (!arr) return nullptr;
        skip_space();
        if (take(']')) return arr;
        for (;;) {
            json_t *element = value(depth);
            if (!element || json_array_append_new(arr, element)) break;
            skip_space();
            if (take(']')) return arr;
            if (!take(',')) break;
            skip_space();
        }
        json_decref(arr);
        return nullptr;
    }

    // The whole text: one object or array, white space around it.
    json_t *read() {
        skip_space();
        if (p == end || (*p != '{' && *p != '[')) return nullptr;
        json_t *root = value(0);
        skip_space();
        if (root && p != end) {
            json_decref(root);
            return nullptr;
        }
        return root;
    }
};

} // namespace

json_t *json_text_load(const char *text, size_t length) {
    if (!text) return nullptr;
    json_arena_scope arena;
    json_t *root = plain_reader(text, length).read();
    return root ? root : json_loadb(text, length, 0, nullptr);
}

json_t *json_text_load(const char *text) {
    return text ? json_text_load(text, strlen(text)) : nullptr;
}
