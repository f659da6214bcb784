// Chooses and writes the one response a request gets.
#ifndef ZEZEZ_CGI_DISPATCH_H
#define ZEZEZ_CGI_DISPATCH_H

void dispatch_request();

#endif
