// The device's host names, the one setting compiled apart (see settings.h).
#include "core/settings.h"

#ifndef ZEZEZ_LOCAL_HOSTNAME
#define ZEZEZ_LOCAL_HOSTNAME "my.router"
#endif

const char LOCAL_HOSTNAMES[] = ZEZEZ_LOCAL_HOSTNAME;
