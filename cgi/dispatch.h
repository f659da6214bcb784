// Chooses and writes the one response a request gets.
#ifndef ZEZEZ_CGI_DISPATCH_H
#define ZEZEZ_CGI_DISPATCH_H

void dispatch_request();
// 0 when the request may proceed, non-zero when it must be refused.
int check_request_token();
// The status API reply for the interface's scripts.
void print_status_response();

#endif
