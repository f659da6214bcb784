// strip_quot, chr_replace and str_replace on any texts, against what their
// results must be: chr_replace keeps the length or drops exactly the replaced
// bytes, str_replace agrees with a plain left-to-right replacement, and
// strip_quot's result lies inside its text and skips at most one character.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input/params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string replaced(const std::string &pattern, const std::string &replacement,
                     std::string subject) {
    for (size_t at = subject.find(pattern); at != std::string::npos;
         at = subject.find(pattern, at + replacement.size()))
        subject.replace(at, pattern.size(), replacement);
    return subject;
}

void check_chr_replace(char from, char to, const std::string &text) {
    char *r = chr_replace(from, to, text.c_str());
    if (from == '\0' || text.size() >= 1024) {
        if (r) fuzz_fail("chr_replace gave a result it must refuse", text);
        return;
    }
    if (!r) fuzz_fail("chr_replace refused", text);
    std::string expected;
    for (char c : text)
        if (c != from)
            expected += c;
        else if (to != '\0')
            expected += to;
    if (expected != r) fuzz_fail("chr_replace", text + " -> " + r);
    free(r);
}

void check_str_replace(const std::string &pattern, const std::string &replacement,
                       const std::string &subject) {
    if (pattern.empty()) return; // every caller passes a fixed, non-empty pattern
    char *r = str_replace(pattern.c_str(), replacement.c_str(), subject.c_str());
    if (!r) fuzz_fail("str_replace failed", subject);
    if (replaced(pattern, replacement, subject) != r) fuzz_fail("str_replace", subject);
    free(r);
}

void check_strip_quot(const std::string &text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    char *r = strip_quot(buf.data());
    if (text.empty()) {
        if (r) fuzz_fail("strip_quot of the empty text");
        return;
    }
    if (r != buf.data() && r != buf.data() + 1) fuzz_fail("strip_quot moved too far", text);
    if (strlen(r) > text.size()) fuzz_fail("strip_quot grew the text", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_reader in(data, size);
    char from = static_cast<char>(in.byte());
    char to = static_cast<char>(in.byte());
    std::string pattern = in.line();
    std::string replacement = in.line();
    std::string subject = in.rest();
    pattern = pattern.c_str();
    replacement = replacement.c_str();
    subject = subject.c_str();

    check_chr_replace(from, to, subject);
    check_str_replace(pattern, replacement, subject);
    check_strip_quot(subject);
    return 0;
}
