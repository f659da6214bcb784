// Decoding of the query string, URL-encoded bodies and cookies into params.
#ifndef ZEZEZ_INPUT_CGI_INPUT_H
#define ZEZEZ_INPUT_CGI_INPUT_H

#include <jansson.h>
#include <sys/types.h>

#include "input/multipart.h"

// Bounds on what one request may make the handler hold. A URL-encoded body
// longer than this is not decoded at all, as one that cannot be buffered.
constexpr int MAX_URLENCODED_BODY = 1 << 20;
// Pairs of the query string or body, or fields of a multipart body, taken
// from one request; later ones are ignored. Cookies have their own limit.
constexpr int MAX_REQUEST_PARAMS = 4096;
// Bytes of the names and values of a multipart body's fields taken together,
// as many as a URL-encoded body may bring; later fields are not kept.
constexpr size_t MAX_FIELD_BYTES = MAX_URLENCODED_BODY;

// Fills params from the request; returns the name of a stored upload under
// the tmp dir (the caller frees it), or null. The gate decides whether the
// upload is stored.
char *get_cgi_param(upload_gate gate);
void __parse_cgi_str(char *text);
void unescape(char *text);
char x2c(const char *two);
void get_cookies();

// HTTP_COOKIE decoded as get_cookies does it, into each object that is not
// null; the multipart reader uses it before get_cookies has run.
void __decode_cookies(json_t *first, json_t *second);
// CONTENT_LENGTH read as a decimal integer (0 when unset), clamped to int.
int get_content_length();

// Every read of the request body goes through here, so that what is left of
// it is known. Like read(2) on standard input, with EINTR retried.
ssize_t read_request_body(void *buf, size_t len);
// Reads and drops what is left of the body up to CONTENT_LENGTH, giving up
// after a second without data: some servers (Apache's mod_cgid) lose the
// reply of a program that ends with part of the body unread.
void drain_request_body();

#endif
