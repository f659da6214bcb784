// Pieces of the request's lifecycle that main runs: the host split and the
// two handlers that finish a reply when the process ends early.
#ifndef ZEZEZ_CGI_LIFECYCLE_H
#define ZEZEZ_CGI_LIFECYCLE_H

// Splits an HTTP_HOST text into new copies of its host and port; a part that
// is not there stays null. "[fe80::1]:8080" gives "fe80::1" and "8080".
void split_http_host(const char *text, char **host, char **port);

// Writes the tail a reply needs when the process ends with a non-zero status,
// then sends everything pending.
void exit_handler(int status);
// The handler's one way out: exit_handler, then exit with status. The notice
// needs the status, which only some C libraries hand to an exit hook (on_exit);
// this works with every one.
[[noreturn]] void end_process(int status);
// For SIGINT, SIGTERM and SIGSEGV: sends what is pending and a short notice,
// and ends the process with status 0. Safe in signal context.
void signal_handler(int signum);

#endif
