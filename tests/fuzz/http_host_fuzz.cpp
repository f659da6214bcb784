// The HTTP_HOST split on any text: host and port are pieces of the text, and
// neither holds a line end; outside the bracketed form neither holds a colon.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/lifecycle.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void check_part(const std::string &text, const char *part, bool colon_allowed) {
    if (!part) return;
    if (!*part) fuzz_fail("an empty part was found", text);
    if (text.find(part) == std::string::npos) fuzz_fail("a part is not in the text", part);
    if (strpbrk(part, "\r\n") || (!colon_allowed && strchr(part, ':')))
        fuzz_fail("a part holds a separator", part);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    std::string text = in.rest();
    text = text.c_str();

    char *host = nullptr, *port = nullptr;
    split_http_host(text.c_str(), &host, &port);
    bool bracketed = text.find('[') != std::string::npos;
    check_part(text, host, bracketed);
    check_part(text, port, false);
    free(host);
    free(port);
    return 0;
}
