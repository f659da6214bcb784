// Decoding of the query string, URL-encoded bodies and cookies into params.
#ifndef ZEZEZ_INPUT_CGI_INPUT_H
#define ZEZEZ_INPUT_CGI_INPUT_H

// Fills params from the request; returns the name of a stored upload under
// the tmp dir (the caller frees it), or null.
char *get_cgi_param();
void __parse_cgi_str(char *text);
void unescape(char *text);
char x2c(const char *two);
void get_cookies();

#endif
