// The store's own writer against the library's JSON_INDENT(1), on any value:
// a JSON text the fuzzer writes (first byte even), or a value built from its
// bytes, also with what only unchecked setters can hold (first byte odd).
// Both give the same bytes, or both give nothing.
#include <cstdlib>
#include <cstring>
#include <string>

#include "session/store_cycle.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/json_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    json_t *root;
    if (in.byte() % 2 == 0) {
        std::string text = in.rest();
        root = json_loadb(text.data(), text.size(), JSON_ALLOW_NUL, nullptr);
    } else {
        auto next = [&in] { return in.byte(); };
        json_values<decltype(next)> values(next);
        root = values.object();
    }
    size_t length = 0;
    char *ours = store_dumps(root, &length);
    char *theirs = json_dumps(root, JSON_INDENT(1));
    if (!ours != !theirs)
        fuzz_fail(ours ? "wrote what the library refuses" : "refused a value",
                  theirs ? theirs : ours);
    if (ours && (length != strlen(theirs) || memcmp(ours, theirs, length) != 0))
        fuzz_fail("wrote other bytes than the library",
                  std::string(ours, length) + "\n----\n" + theirs);
    free(ours);
    free(theirs);
    json_decref(root);
    return 0;
}
