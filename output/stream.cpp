#include "output/stream.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kBuffer = 8192;
char buffer[kBuffer];
// Bytes of buffer filled, and how many of them have already been written.
// Both only grow until a flush resets them, which the signal handler relies
// on: whatever it interrupts, [sent, used) is committed and not yet written.
volatile sig_atomic_t used = 0;
volatile sig_atomic_t sent = 0;
volatile sig_atomic_t reply_ended = 0;

bool write_all(const char *p, size_t len) {
    while (len > 0) {
        ssize_t n = write(STDOUT_FILENO, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int out_flush() {
    bool ok = true;
    while (sent < used) {
        ssize_t n = write(STDOUT_FILENO, buffer + sent, static_cast<size_t>(used - sent));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        sent = sent + static_cast<sig_atomic_t>(n);
    }
    // Order matters for the signal handler: forget the written bytes before
    // the buffer is reused.
    sent = used = 0;
    return ok ? 0 : -1;
}

void out_mark_reply_end() {
    reply_ended = 1;
}

bool out_reply_ended() {
    return reply_ended != 0;
}

void out_write(const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    if (len > kBuffer - static_cast<size_t>(used)) {
        out_flush();
        if (len >= kBuffer) {
            write_all(p, len);
            return;
        }
    }
    memcpy(buffer + used, p, len);
    used = used + static_cast<sig_atomic_t>(len);
}

void out_puts(const char *text) {
    out_write(text, strlen(text));
}

void out_putc(char c) {
    out_write(&c, 1);
}

void out_printf(const char *fmt, ...) {
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof small) {
        out_write(small, static_cast<size_t>(n));
        return;
    }
    // Rare: a long daemon text. Format straight into the buffer after a flush
    // when it fits there, otherwise in pieces through a temporary.
    out_flush();
    va_start(ap, fmt);
    if (static_cast<size_t>(n) < kBuffer) {
        vsnprintf(buffer, kBuffer, fmt, ap);
        used = n;
    } else {
        char *big = nullptr;
        if (vasprintf(&big, fmt, ap) >= 0) {
            write_all(big, static_cast<size_t>(n));
            free(big);
        }
    }
    va_end(ap);
}

void out_flush_from_signal() {
    sig_atomic_t from = sent, to = used;
    if (to > from) write_all(buffer + from, static_cast<size_t>(to - from));
    sent = used = 0;
}

void out_write_from_signal(const char *text) {
    size_t len = 0;
    while (text[len]) len++;
    write_all(text, len);
}
