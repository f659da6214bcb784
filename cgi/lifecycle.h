// Pieces of the request's lifecycle that main runs: the host split and the
// two handlers that finish a reply when the process ends early.
#ifndef ZEZEZ_CGI_LIFECYCLE_H
#define ZEZEZ_CGI_LIFECYCLE_H

// Splits an HTTP_HOST text into new copies of its host and port; a part that
// is not there stays null. "[fe80::1]:8080" gives "fe80::1" and "8080".
void split_http_host(const char *text, char **host, char **port);

// True when the request was sent by a page of another site: its HTTP_HOST
// (the port aside) is neither an IP address (IPv6 in brackets), localhost nor
// one of the device's names; or its Sec-Fetch-Site is "cross-site" or
// "same-site"; without that header, its Origin is "null" or names another host[:port] than
// HTTP_HOST; without either, its Referer names another host[:port]. Such a request carries nothing
// the user meant to send.
bool is_cross_site_request();

// The upload gate: the session must name a store record of an administrator,
// and the client (REMOTE_ADDR) must not be banned. Both are only read; the
// store is not changed.
bool upload_allowed(const char *session_num);

// Writes the tail a reply needs when the process ends with a non-zero status,
// sends everything pending, reads what is left of the request body, then
// closes standard output and error: the server has the whole reply before
// the process exits. Nothing may be written after it.
void exit_handler(int status);
// The handler's way out: exit_handler, then exit with status. The notice
// needs the status, which only some C libraries hand to an exit hook (on_exit);
// this works with every one.
[[noreturn]] void end_process(int status);
// For SIGINT, SIGTERM and SIGSEGV: sends what is pending and a short notice
// (none once the exit handler has sent the whole reply), and ends the process
// with status 0 at once. Safe in signal context.
void signal_handler(int signum);

#endif
