// The header block and the download headers with any CGI protocol, cookies
// and download name parts. Every header line must be one the writer means to
// write: no CR, LF or NUL from a value may start a line of its own or end
// the block early. The input's pieces are separated by NUL bytes, which no
// CGI variable or stored text can hold.
#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "core/state.h"
#include "input/params.h"
#include "output/headers.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// The arguments for one http_send_file call; stamped is passed as 1 or 0.
struct download {
    std::string path, part1, part2;
    bool stamped;
};

void write_headers(void *) {
    print_http_header("text/html");
}

void write_download(void *arg) {
    auto *d = static_cast<download *>(arg);
    http_send_file(d->path.c_str(), d->stamped ? 1 : 0, d->part1.c_str(), d->part2.c_str());
}

// Cuts the block at the first blank line into the lines before it. For "A\r\nB\r\n\r\n", end is 4:
// the lines are "A" and "B", and the loop stops once pos reaches 6.
std::vector<std::string> header_lines(const std::string &out, std::string *body) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos) fuzz_fail("the header block does not end", out);
    *body = out.substr(end + 4);
    std::vector<std::string> lines;
    for (size_t pos = 0; pos <= end;) {
        size_t eol = out.find("\r\n", pos);
        lines.push_back(out.substr(pos, eol - pos));
        pos = eol + 2;
    }
    // A lone CR or LF, or a NUL, left inside a line means a value was written into the header
    // without being cut.
    for (const std::string &l : lines)
        for (char c : l)
            if (c == '\r' || c == '\n' || c == '\0') fuzz_fail("a line end inside a header", out);
    return lines;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

void check_block(const std::string &out, size_t cookies_given) {
    std::string body;
    std::vector<std::string> lines = header_lines(out, &body);
    if (!body.empty()) fuzz_fail("text after the header block", out);
    const std::string status = " 200 OK";
    // The protocol comes from fuzz data, so only the end of the status line is checked; a value
    // that split the line moves " 200 OK" off its end.
    if (lines[0].size() < status.size() ||
        lines[0].compare(lines[0].size() - status.size(), status.size(), status) != 0)
        fuzz_fail("the status line was split", out);
    size_t cookie_lines = 0;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &l = lines[i];
        if (starts_with(l, "Set-Cookie: ")) {
            cookie_lines++;
            continue;
        }
        if (!starts_with(l, "Content-type: ") && !starts_with(l, "Expires: ") &&
            !starts_with(l, "Cache-Control: ") && !starts_with(l, "Pragma: ") &&
            !starts_with(l, "Last-Modified: "))
            fuzz_fail("a header line the writer never writes", out);
    }
    // Fewer Set-Cookie lines are allowed, but each extra one came out of a value.
    if (cookie_lines > cookies_given) fuzz_fail("more cookie lines than cookies", out);
}

void check_download(const std::string &out) {
    std::string body;
    std::vector<std::string> lines = header_lines(out, &body);
    if (lines.size() != 3 || lines[0] != "Content-Type: application/octet-stream;" ||
        !starts_with(lines[1], "Content-disposition: attachment; filename=\"") ||
        lines[2] != "Content-Length: 1" || body != "x")
        fuzz_fail("the download headers were changed", out);
    // The name is one quoted text: no quote inside it.
    const std::string &d = lines[1];
    // Exactly two quotes: the opening one from the prefix and the closing one at the end.
    if (d.back() != '"' || std::count(d.begin(), d.end(), '"') != 2)
        fuzz_fail("the attachment name breaks out of its quotes", out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    fuzz_reader in(data, size);
    uint8_t flags = in.byte();
    // Pieces are cut at NUL bytes, so each piece is a whole C string.
    fuzz_setenv("SERVER_PROTOCOL", in.line(0));

    cookie_to_set = json_object();
    // The low two bits choose from zero to three cookies.
    size_t given = flags & 3;
    for (size_t i = 0; i < given; i++) {
        std::string name = in.line(0), value = in.line(0);
        set_param(cookie_to_set, name.c_str(), value.c_str());
    }
    check_block(fuzz_capture(write_headers, nullptr), given);
    free_parameters(cookie_to_set);
    cookie_to_set = nullptr;

    download d;
    d.stamped = flags & 4;
    d.part1 = in.line(0).c_str();
    d.part2 = in.line(0).c_str();
    std::string base = in.rest().c_str();
    // Slashes become underscores so the name stays a single entry in the private dir; empty, dot
    // names and names over 200 bytes fall back to "f".
    for (char &c : base)
        if (c == '/') c = '_';
    if (base.empty() || base == "." || base == ".." || base.size() > 200) base = "f";
    d.path = fuzz_dir() + base;
    // One byte "x" is what check_download expects as the body and as Content-Length 1.
    write_whole_file(d.path, "x");
    check_download(fuzz_capture(write_download, &d));
    unlink(d.path.c_str());
    return 0;
}
