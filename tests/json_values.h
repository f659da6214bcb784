// JSON values built from a stream of bytes, for the tests that hold the
// store's own writer against the general library: the unit test feeds it a
// seeded random stream, the fuzz target the fuzzer's bytes. Any value the
// library can hold comes out, also what its checked setters refuse (text
// that is not UTF-8, NUL bytes, keys of both) and reals, deep nesting and
// shared members, on which the writer must hand over or fail as the library
// does.
#ifndef ZEZEZ_TESTS_JSON_VALUES_H
#define ZEZEZ_TESTS_JSON_VALUES_H

#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <string>

// source: any callable giving the next byte (0 once it runs dry).
template <class Source> class json_values {
  public:
    explicit json_values(Source &next) : next_(next) {}

    // A store-like object: its members as value() makes them.
    json_t *object(int depth = 0) {
        json_t *obj = json_object();
        int members = next_() % 7;
        for (int i = 0; i < members; i++) {
            std::string key = text();
            json_object_setn_new_nocheck(obj, key.data(), key.size(), value(depth + 1));
        }
        // Now and then one member twice in the tree (not a cycle).
        if (members > 1 && next_() % 8 == 0) {
            json_t *first = json_object_iter_value(json_object_iter(obj));
            json_object_set_nocheck(obj, "again", first);
        }
        return obj;
    }

    json_t *value(int depth) {
        int kind = depth > 6 ? 2 + next_() % 7 : next_() % 10;
        switch (kind) {
        case 0:
        case 1:
            return object(depth);
        case 2: {
            json_t *list = json_array();
            for (int i = next_() % 4; i > 0 && depth <= 6; i--)
                json_array_append_new(list, value(depth + 1));
            return list;
        }
        case 3:
        case 4: {
            std::string t = text();
            return json_stringn_nocheck(t.data(), t.size());
        }
        case 5:
            return json_integer(integer());
        case 6: {
            uint8_t pick = next_();
            if (pick % 3 == 0) return json_null();
            return pick % 3 == 1 ? json_true() : json_false();
        }
        case 7:
            return json_real(static_cast<double>(integer()) / 7.0);
        case 8:
            return deep();
        default:
            return json_integer(static_cast<int8_t>(next_()));
        }
    }

  private:
    Source &next_;

    // Pieces of text: the handler's own characters, every kind of escape,
    // UTF-8 of two to four bytes, and broken sequences now and then.
    std::string text() {
        static const char *const pieces[] = {"a",
                                             "Z",
                                             "0",
                                             " ",
                                             "session_num",
                                             "192.168.0.1",
                                             "\"",
                                             "\\",
                                             "/",
                                             "\b",
                                             "\f",
                                             "\n",
                                             "\r",
                                             "\t",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80",
                                             "~",
                                             "{",
                                             "}",
                                             ":",
                                             ",",
                                             "%",
                                             "\xef\xbf\xbf",
                                             "\xff",
                                             "\xc0\xaf",
                                             "\xed\xa0\x80",
                                             "\xe2\x82",
                                             "\x80"};
        constexpr int kPieces = sizeof pieces / sizeof pieces[0];
        std::string t;
        for (int n = next_() % 9; n > 0; n--) {
            uint8_t pick = next_();
            if (pick == 0xff)
                t.push_back('\0');
            else if (pick % 16 != 0) // the broken ones only rarely
                t += pieces[pick % (kPieces - 5)];
            else
                t += pieces[pick / 16 % kPieces];
        }
        return t;
    }

    long long integer() {
        static const long long special[] = {0,
                                            -1,
                                            1,
                                            10,
                                            255,
                                            -2147483648LL,
                                            4294967295LL,
                                            INT64_MAX,
                                            INT64_MIN,
                                            999999999999999999LL};
        uint8_t pick = next_();
        if (pick % 4 != 0) return special[pick / 4 % 10];
        unsigned long long v = 0;
        for (int i = 0; i < 8; i++) v = v << 8 | next_();
        return static_cast<long long>(v);
    }

    // Nesting past the writer's own limit.
    json_t *deep() {
        int levels = 60 + next_() % 10;
        json_t *v = json_integer(levels);
        for (int i = 0; i < levels; i++) {
            json_t *outer = (i & 1) ? json_array() : json_object();
            if (json_is_array(outer))
                json_array_append_new(outer, v);
            else
                json_object_set_new(outer, "d", v);
            v = outer;
        }
        return v;
    }
};

#endif
