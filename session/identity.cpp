#include "session/identity.h"

#include "cgi/state.h"

void set_privilege(int privilege) { current_privilege = privilege; }

int get_privilege() { return current_privilege; }
