// The cookie decoder on any Cookie header. The cookies receive no more than
// the first 20 pieces can give, and no name holds a separator that
// parse_param ends names at; the parameters receive the interface's cookies
// and nothing else.
#include <cstring>
#include <string>

#include "core/state.h"
#include "input/cgi_input.h"
#include "input/params.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    fuzz_reader in(data, size);
    fuzz_setenv("HTTP_COOKIE", in.rest());

    params = json_object();
    cookies = json_object();
    get_cookies();
    if (json_object_size(cookies) > 20) fuzz_fail("more than 20 cookies stored");
    const char *name;
    json_t *value;
    json_object_foreach(cookies, name, value) {
        if (strpbrk(name, " =\n")) fuzz_fail("a cookie name holds a separator", name);
        bool interface = !strcmp(name, "session_num") || !strcmp(name, "current_login") ||
                         !strcmp(name, "user_ip") || !strcmp(name, "cookie_lang");
        // The parameter is the last of the interface's cookies of that name,
        // which may stand beyond the twenty pieces kept as cookies.
        json_t *param = json_object_get(params, name);
        if (interface ? !param : param != nullptr)
            fuzz_fail("a cookie became a parameter, or one of the interface's did not", name);
    }
    json_object_foreach(params, name, value) {
        if (strcmp(name, "session_num") && strcmp(name, "current_login") &&
            strcmp(name, "user_ip") && strcmp(name, "cookie_lang"))
            fuzz_fail("a parameter that is no cookie of the interface", name);
    }
    free_parameters(cookies);
    cookies = nullptr;
    free_parameters(params);
    params = nullptr;
    return 0;
}
