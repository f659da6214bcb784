// The login page, the ban page and the two login-state bodies; the brackets
// of every script body.
#ifndef ZEZEZ_CGI_RESPONSES_H
#define ZEZEZ_CGI_RESPONSES_H

void print_template_page(const char *name);
void print_ban_status(int banned);
void print_login_page();

// The interface's scripts read their bodies as object literals (bare member
// names and bare true/false, not JSON). Every such body opens and closes its
// object with this pair and writes nothing outside it: a process that ends
// early in between gets the object closed by the exit handler, and one that
// ends before the "{" an empty object, as in_curly_brackets tells it.
void begin_script_object();
void end_script_object();

#endif
