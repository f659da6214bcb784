// The handler's standard output.
//
// Every byte of a reply goes through one process-wide buffer that is written
// with write(2). The signal handler may interrupt any write below and must
// still send what is pending before its notice, which it can do without stdio
// or malloc through out_flush_from_signal().
#ifndef ZEZEZ_OUTPUT_STREAM_H
#define ZEZEZ_OUTPUT_STREAM_H

#include <stddef.h>

void out_write(const void *data, size_t len);
void out_puts(const char *text);
void out_putc(char c);
void out_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes what is pending. Returns 0, or -1 when the output is gone.
int out_flush();
// Marks the reply as ending: called before its last bytes are written. From
// here on a server may stop the handler at any moment (some send SIGTERM and
// close the pipe as soon as they hold the announced length): out_reply_ended()
// tells the signal handler to write nothing more.
void out_mark_reply_end();
// Async-signal-safe: whether out_mark_reply_end has run.
bool out_reply_ended();
// Async-signal-safe: writes what is pending with write(2) only.
void out_flush_from_signal();
// Writes a text with write(2) only; for the signal handler.
void out_write_from_signal(const char *text);

#endif
