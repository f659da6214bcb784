// The URL-encoded decoder on any text. Beyond what the sanitizers check (no
// read or write outside the text), every name it stores stands undecoded in
// the text before an "=", and decoding never lengthens a value
// (a value joined to an earlier one is cut to 63 bytes).
#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "input/cgi_input.h"
#include "input/params.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    // The lifecycle stores "sesid" before decoding; a repeated name joins it.
    bool with_sesid = in.byte() & 1;
    std::string text = in.rest();
    text = text.c_str(); // the environment and the body buffer end at a NUL

    params = json_object();
    if (with_sesid) set_param(params, "sesid", "1804289383");
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    __parse_cgi_str(buf.data());

    const char *name;
    json_t *value;
    json_object_foreach(params, name, value) {
        if (!json_is_string(value)) fuzz_fail("a stored value is not a text", name);
        if (!(with_sesid && strcmp(name, "sesid") == 0) &&
            text.find(std::string(name) + "=") == std::string::npos)
            fuzz_fail("a stored name is not in the text", name);
        // A joined value is cut to 63 bytes; any other is decoded in place.
        size_t limit = with_sesid && strcmp(name, "sesid") == 0 ? 63 : text.size();
        if (json_string_length(value) > limit) fuzz_fail("a value grew", name);
    }
    free_parameters(params);
    params = nullptr;

    std::vector<char> raw(text.begin(), text.end());
    raw.push_back('\0');
    unescape(raw.data());
    if (strlen(raw.data()) > text.size()) fuzz_fail("unescape lengthened the text");
    return 0;
}
