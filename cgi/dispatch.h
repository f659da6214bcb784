// Chooses and writes the one response a request gets.
#ifndef ZEZEZ_CGI_DISPATCH_H
#define ZEZEZ_CGI_DISPATCH_H

// What the reply depends on in the store: the client address's ban (seconds
// left, 0 or -1) and the session's privilege. Read while the request's last
// store batch is still open, so that they cost no lock of their own.
struct dispatch_facts {
    int banned;
    int privilege;
};
dispatch_facts read_dispatch_facts();

void dispatch_request(const dispatch_facts &facts);

#endif
