// The status API: the interface's scripts send their batches of resident
// requests here and read the device's state back in one script object.
#ifndef ZEZEZ_CGI_STATUS_API_H
#define ZEZEZ_CGI_STATUS_API_H

// 0 when the request may proceed, non-zero when it must be refused: its
// "tokenget" is not the byte sum of its session number. Also asked before
// every "v2_action".
int check_request_token();
// The status API reply for the interface's scripts.
void print_status_response();

#endif
