// Linked into the handler when it carries its own C++ runtime. The runtime's
// default terminate handler names the uncaught exception's type through the
// demangler: some 55 KiB on the device for a line on a standard error that
// nobody reads. This one ends the process the same way, without the line.
#include <cstdlib>

namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::abort();
}
} // namespace __gnu_cxx
