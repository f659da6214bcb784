/* The floor: the least a CGI program can do, a static C program that reads
 * its request body and prints a header block. Whatever the handler costs
 * beyond this is its own. The body is read because a server may refuse the
 * reply of a program that leaves it unread (fcgiwrap answers 502 when the
 * program has exited before it could hand the body over). */
#include <stdlib.h>
#include <unistd.h>

int main(void) {
    static const char reply[] = "Content-type: text/plain\r\n\r\n";
    const char *length = getenv("CONTENT_LENGTH");
    char sink[4096];
    for (long left = length ? atol(length) : 0; left > 0;) {
        ssize_t n = read(STDIN_FILENO, sink, left < (long)sizeof sink ? (size_t)left : sizeof sink);
        if (n <= 0) break;
        left -= n;
    }
    return write(STDOUT_FILENO, reply, sizeof reply - 1) == sizeof reply - 1 ? 0 : 1;
}
