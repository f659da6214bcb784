// The device context: version information and the interface language.
#ifndef ZEZEZ_CGI_DEVICE_H
#define ZEZEZ_CGI_DEVICE_H

void load_device_version();
int set_language();

#endif
