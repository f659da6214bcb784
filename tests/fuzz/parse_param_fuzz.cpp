// parse_param on any line: at most one pair is stored, its name is a piece of
// the line that holds no separator and is no comment, and its value is the
// line's tail.
#include <cstring>
#include <string>

#include "input/params.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    std::string line = in.rest();
    line = line.c_str();

    json_t *obj = json_object();
    parse_param(obj, line.c_str());
    if (json_object_size(obj) > 1) fuzz_fail("more than one pair from one line");
    const char *name;
    json_t *value;
    json_object_foreach(obj, name, value) {
        std::string n = name, v = json_string_value(value);
        if (line.find(n) == std::string::npos) fuzz_fail("the name is not in the line", n);
        if (strpbrk(name, " =\n") || name[0] == '#') fuzz_fail("a bad name was stored", n);
        if (v.size() > line.size() || line.compare(line.size() - v.size(), v.size(), v) != 0)
            fuzz_fail("the value is not the line's tail", v);
    }
    free_parameters(obj);
    return 0;
}
