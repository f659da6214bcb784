// Builders of multipart/form-data bodies as browsers send them, for the unit
// and black-box tests of the upload reader.
#ifndef ZEZEZ_TESTS_MULTIPART_BODY_H
#define ZEZEZ_TESTS_MULTIPART_BODY_H

#include <cstddef>
#include <string>

namespace mp {

constexpr const char *kBoundary = "XyZ";
constexpr const char *kType = "multipart/form-data; boundary=XyZ";

inline std::string opening() {
    return std::string("--") + kBoundary + "\r\n";
}

// One ordinary field, with the boundary line that follows it.
inline std::string field(const std::string &name, const std::string &value) {
    return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n--" +
           kBoundary + "\r\n";
}

// The headers of the file part; filename is written as given (quotes included).
inline std::string file_head(const std::string &name, const std::string &filename) {
    return "Content-Disposition: form-data; name=\"" + name + "\"; filename=" + filename +
           "\r\nContent-Type: application/octet-stream\r\n\r\n";
}

inline std::string closing() {
    return std::string("\r\n--") + kBoundary + "--\r\n";
}

// A whole body: the fields, then the file part.
inline std::string upload(const std::string &name, const std::string &filename,
                          const std::string &data, const std::string &fields = "") {
    return opening() + fields + file_head(name, filename) + data + closing();
}

// n bytes of binary data that differ from page to page.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return s;
}

} // namespace mp

#endif
