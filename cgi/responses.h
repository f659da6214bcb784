// The login page, the ban page and the two login-state bodies.
#ifndef ZEZEZ_CGI_RESPONSES_H
#define ZEZEZ_CGI_RESPONSES_H

void print_template_page(const char *name);
void print_ban_status(int banned);
void print_login_page();

#endif
