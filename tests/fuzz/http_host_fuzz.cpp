// The HTTP_HOST split on any text: host and port are non-empty pieces of the
// text; the port, and a host outside the bracketed form, hold no separator.
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi/lifecycle.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The bracketed form's host is the text between the brackets, as it stands.
void check_part(const std::string &text, const char *part, const char *separators) {
    if (!part) return;
    if (!*part) fuzz_fail("an empty part was found", text);
    if (text.find(part) == std::string::npos) fuzz_fail("a part is not in the text", part);
    if (strpbrk(part, separators)) fuzz_fail("a part holds a separator", part);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    std::string text = in.rest();
    text = text.c_str();

    char *host = nullptr, *port = nullptr;
    split_http_host(text.c_str(), &host, &port);
    bool bracketed = text.find('[') != std::string::npos;
    check_part(text, host, bracketed ? "]" : ":\r\n");
    check_part(text, port, ":\r\n");
    free(host);
    free(port);
    return 0;
}
