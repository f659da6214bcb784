// File descriptor utilities shared by the modules that write files.
#ifndef ZEZEZ_CORE_FD_UTIL_H
#define ZEZEZ_CORE_FD_UTIL_H

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// A descriptor closed when it goes out of scope; -1 when empty.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int owned) : fd(owned) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
    // Closes now; -1 when the close reports a failure (a write that was lost).
    int close_now() {
        int r = close(fd);
        fd = -1;
        return r;
    }
};

// Writes until all of data is written or the descriptor fails; returns the
// bytes written.
inline size_t write_all(int fd, const char *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

#endif
