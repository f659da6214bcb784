// What the fuzz targets share: a private tmp dir for the handler's files, CGI
// variables and standard input set from fuzz data without growing the
// process, standard output captured, and a reader that cuts one fuzz input
// into the pieces a target needs.
//
// A target calls fuzz_setup() before anything else; the dir is removed when
// the process exits normally.
#ifndef ZEZEZ_TESTS_FUZZ_FUZZ_SUPPORT_H
#define ZEZEZ_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

// Creates the private dir once and points ZEZEZ_TMPDIR and ZEZEZ_DEVICE at it.
void fuzz_setup();
// The private dir, ending in '/'.
const std::string &fuzz_dir();

// Sets a variable to the text (up to its first NUL). The variable's buffer is
// reused from call to call, so a long run does not pile up environment texts.
void fuzz_setenv(const char *name, const std::string &value);

// Standard input reads exactly these bytes from its start.
void fuzz_stdin(const std::string &bytes);

// Everything fn writes through the output stream.
std::string fuzz_capture(void (*fn)(void *), void *arg);

void write_whole_file(const std::string &path, const std::string &content);
std::string read_whole_file(const std::string &path);

// Reports a broken property and aborts, which the fuzzer records as a crash.
[[noreturn]] void fuzz_fail(const char *what, const std::string &detail = "");

// Cuts a fuzz input into a few control bytes, lines and a rest.
class fuzz_reader {
  public:
    fuzz_reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    // Up to the next delimiter (not included), or to the end.
    std::string line(char delimiter = '\n');
    std::string rest();
    bool empty() const { return p_ == end_; }

  private:
    const uint8_t *p_, *end_;
};

#endif
