// The template engine: copies a page to the output with its @TYPE:name@
// placeholders filled.
#ifndef ZEZEZ_OUTPUT_TEMPLATE_H
#define ZEZEZ_OUTPUT_TEMPLATE_H

int instant_template_path(const char *name, const char *prefix);
int instant_template(const char *name);
void __print_between(const char *first, const char *last);

#endif
