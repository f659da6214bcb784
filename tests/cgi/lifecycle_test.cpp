/*
 * Checks how the CGI ends: how split_http_host cuts a Host value into host and port, and what
 * end_process and signal_handler write and exit with. The ending paths leave the process, so each
 * of those cases runs inside in_child, which forks, points the child's standard output at a pipe
 * and collects everything until the child closes it. Each child sets the shared globals params and
 * in_curly_brackets itself before acting, so nothing it changes reaches the parent or the next
 * case. The expected strings show buffered output going out first, then a notice or closing braces
 * chosen by rs_type and in_curly_brackets.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "cgi/lifecycle.h"
#include "core/state.h"
#include "input/params.h"
#include "output/stream.h"

namespace {

TEST(HttpHost, Split) {
    struct Case {
        const char *text;
        const char *host; // null: not found
        const char *port;
    };
    // A null text gives null for both parts; brackets keep an address's colons together, a bracket
    // never closed still yields the address, and "[]:80" gives no host but still a port.
    const Case cases[] = {
        {"192.168.0.1:8080", "192.168.0.1", "8080"},
        {"[fe80::1]:8080", "fe80::1", "8080"},
        {"[fe80::1]", "fe80::1", nullptr},
        {"my.router", "my.router", nullptr},
        {"::host::80", "host", "80"}, // leading separators are skipped, runs count as one
        {"host\r\n:81", "host", "81"},
        {"a:b:c", "a", "b"},
        {"", nullptr, nullptr},
        {":", nullptr, nullptr},
        {"[]:80", nullptr, "80"},
        {"[fe80::1", "fe80::1", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        // Both outputs start as a non-null pointer, so an expected null proves that
        // split_http_host wrote null rather than left the slot untouched.
        char *host = reinterpret_cast<char *>(1), *port = reinterpret_cast<char *>(1);
        split_http_host(c.text, &host, &port);
        if (c.host)
            EXPECT_STREQ(host, c.host);
        else
            EXPECT_EQ(host, nullptr);
        if (c.port)
            EXPECT_STREQ(port, c.port);
        else
            EXPECT_EQ(port, nullptr);
        // Every non-null result is released with free, so split_http_host must hand back heap
        // memory; free of a null pointer does nothing in the not-found cases.
        free(host);
        free(port);
    }
}

// Runs body in a child whose standard output is captured; returns the output.
std::string in_child(const std::function<void()> &body, int *status = nullptr) {
    int fds[2];
    // The returned text matches no expected output, so the case fails instead of forking with
    // nothing to capture.
    if (pipe(fds) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Makes the pipe's write end the child's standard output, so everything the body prints
        // reaches the parent.
        dup2(fds[1], 1);
        body();
        // Reached only if body returns; 99 differs from every expected status, so a handler that
        // fails to leave the process shows up as a wrong status.
        _exit(99);
    }
    // The parent must drop its copy of the write end, or read would never see end of file and the
    // loop below would block after the child exits.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child killed by a signal reports -1, which lets the signal cases tell that signal_handler
    // exited with status 0 rather than died by the raised signal.
    if (status) *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    return out;
}

// The handler's own exit path: the notice, then the status.
TEST(ExitHandler, TailByStatusReplyFormAndObjectState) {
    struct Case {
        int status;
        const char *rs_type; // null: absent
        int curly;
        const char *expected;
    };
    // A zero status adds nothing; a nonzero one adds the notice when rs_type is html in any letter
    // case, and otherwise closes the object by stage: in_curly_brackets 0 means none was opened,
    // so "{}" is written; 1 means one is open, so "}" is written; 2 means it is already closed, so
    // nothing is added.
    const Case cases[] = {
        {0, "html", 1, "pending"},
        {0, nullptr, 0, "pending"},
        {3, "html", 1, "pendingCGI exited with code 3"},
        {3, "HTML", 2, "pendingCGI exited with code 3"},
        {3, "javascript", 0, "pending{}"},
        {3, "javascript", 1, "pending}"},
        {3, nullptr, 2, "pending"},
        {3, nullptr, 0, "pending{}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + (c.rs_type ? c.rs_type : "(absent)") + " " +
                     std::to_string(c.curly));
        int status = -1;
        std::string out = in_child(
            [&] {
                params = json_object();
                set_param(params, "rs_type", c.rs_type);
                in_curly_brackets = c.curly;
                out_puts("pending"); // buffered output is sent before the tail
                end_process(c.status);
            },
            &status);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(status, c.status);
    }
}

TEST(SignalHandler, NoticeAfterPendingOutput) {
    struct Case {
        int signum;
        const char *rs_type;
        const char *expected;
    };
    // Unlike end_process, only rs_type html in lower case gets the plain notice; "Html",
    // javascript and an absent rs_type get a signum field and the closing brace, and every case
    // exits with 0.
    const Case cases[] = {
        {SIGTERM, "html", "{\n\"a\": 1,\nCGI exited by SIGTERM"},
        {SIGTERM, nullptr, "{\n\"a\": 1,\nsignum: \"SIGTERM\"\n}\n"},
        {SIGINT, "javascript", "{\n\"a\": 1,\nsignum: \"SIGINT\"\n}\n"},
        {SIGSEGV, "Html", "{\n\"a\": 1,\nsignum: \"SIGSEGV\"\n}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        int status = -1;
        std::string out = in_child(
            [&] {
                params = json_object();
                set_param(params, "rs_type", c.rs_type);
                // The handler is installed before raising, so the raised signal runs it.
                signal(c.signum, signal_handler);
                out_puts("{\n\"a\": 1,\n");
                raise(c.signum);
            },
            &status);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(status, 0);
    }
}

// A signal once the reply has ended (what a server sends when it holds a
// download's announced length) adds nothing, in any reply form.
TEST(SignalHandler, NothingAfterTheReplyEnded) {
    for (const char *rs_type : {"html", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(rs_type ? rs_type : "(absent)");
        int status = -1;
        std::string out = in_child(
            [&] {
                params = json_object();
                set_param(params, "rs_type", rs_type);
                signal(SIGTERM, signal_handler);
                out_puts("Content-Length: 5\r\n\r\nwhole");
                // Marking the reply's end and flushing before the signal is what makes the handler
                // add nothing after the five announced bytes.
                out_mark_reply_end();
                out_flush();
                raise(SIGTERM);
            },
            &status);
        EXPECT_EQ(out, "Content-Length: 5\r\n\r\nwhole");
        EXPECT_EQ(status, 0);
    }
}

// Once params is freed and set to null no rs_type can be read, so the handler writes the signum
// line and a single closing brace even though no object was opened.
TEST(SignalHandler, ParametersReleasedCountAsNoReplyForm) {
    std::string out = in_child([] {
        params = json_object();
        set_param(params, "rs_type", "html");
        free_parameters(params);
        params = nullptr;
        signal(SIGTERM, signal_handler);
        raise(SIGTERM);
    });
    EXPECT_EQ(out, "signum: \"SIGTERM\"\n}\n");
}

} // namespace
