/* The floor: the least a CGI program can do, a static C program that prints a
 * header block. Whatever the handler costs beyond this is its own. */
#include <unistd.h>

int main(void) {
    static const char reply[] = "Content-type: text/plain\r\n\r\n";
    return write(STDOUT_FILENO, reply, sizeof reply - 1) == sizeof reply - 1 ? 0 : 1;
}
