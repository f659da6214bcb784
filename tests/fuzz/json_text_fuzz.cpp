// The quick reader of daemon texts against the general loader it stands in
// for: on any bytes both give the same value, or both give nothing.
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    json_t *quick = json_text_load(text, size);
    json_t *general = json_loadb(text, size, 0, nullptr);
    std::string input(text, size);
    if (!quick != !general)
        fuzz_fail(quick ? "read what the loader refuses" : "refused a value", input);
    if (quick && !json_equal(quick, general))
        fuzz_fail("read another value than the loader", input);
    json_decref(quick);
    json_decref(general);
    return 0;
}
