// Whole requests through the built handler: the parts of the lifecycle that
// do not depend on one subsystem alone.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

TEST(Lifecycle, IdentityFollowsTheFactoryState) {
    struct Case {
        const char *device;
        std::vector<std::string> auth_logins; // logins set_auth_data is called with, in order
    };
    const Case cases[] = {
        {R"({"procedures": {"41": 20}})", {"admin"}},
        {R"({"procedures": {"41": 0}})", {"admin", "anonymous"}},
        {R"({})", {"admin", "anonymous"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        test_device dev(c.device);
        cgi_result r = dev.run(get_env());
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> logins;
        for (const std::string &line : dev.journal()) {
            json_holder j(json_loads(line.c_str(), 0, nullptr));
            if (std::string(json_string_value(json_object_get(j.get(), "op"))) == "set_auth_data")
                logins.push_back(
                    json_string_value(json_array_get(json_object_get(j.get(), "args"), 0)));
            EXPECT_EQ(line.find("mrkto"), std::string::npos) << "a password reached the journal";
        }
        EXPECT_EQ(logins, c.auth_logins);
    }
}

// SIGTERM to a handler that waits for a lock before it has written anything:
// the notice is the whole reply.
TEST(Lifecycle, SigtermWhileBlockedWritesOnlyTheNotice) {
    test_device dev;
    int fd = open(dev.path("zezez-device.json").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_SETLKW, &lk), 0);

    pid_t pid = dev.start(get_env());
    ASSERT_TRUE(wait_until_lock_waiting(pid));
    kill(pid, SIGTERM);
    cgi_result r = dev.finish(pid);
    close(fd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, "signum: \"SIGTERM\"\n}\n");
}

// The request body on a pipe, as a web server hands it over, written by a
// thread of its own. The write end stays open until the pipe is released, so
// only CONTENT_LENGTH tells the handler where the body ends.
struct body_pipe {
    int fds[2] = {-1, -1};
    std::thread writer;
    explicit body_pipe(std::string data) {
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        writer = std::thread([this, data = std::move(data)] {
            for (size_t done = 0; done < data.size();) {
                ssize_t n = write(fds[1], data.data() + done, data.size() - done);
                if (n <= 0) return;
                done += static_cast<size_t>(n);
            }
        });
    }
    body_pipe(const body_pipe &) = delete;
    body_pipe &operator=(const body_pipe &) = delete;
    ~body_pipe() {
        close(fds[1]); // ends a writer stuck on a full pipe
        if (writer.joinable()) writer.join();
        close(fds[0]);
    }
    // Waits until everything is in the pipe.
    void written() {
        if (writer.joinable()) writer.join();
    }
    // The bytes written that nobody read.
    std::string unread() {
        written();
        int n = 0;
        ioctl(fds[0], FIONREAD, &n);
        std::string rest(static_cast<size_t>(n), '\0');
        if (n > 0 && read(fds[0], rest.data(), rest.size()) != n) rest = "short read";
        return rest;
    }
};

cgi_env post_of(const std::string &type, size_t length) {
    cgi_env env = get_env();
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = type;
    env["CONTENT_LENGTH"] = std::to_string(length);
    return env;
}

// Before it ends, however it ends, the handler reads the body up to
// CONTENT_LENGTH and not one byte beyond: some servers lose the reply of a
// program that leaves part of it unread.
TEST(Lifecycle, BodyReadToItsLengthWhateverTheReply) {
    const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                               "procedures": {"11": 20}})";
    const std::string firmware = mp::upload("firmware", "\"fw.bin\"", mp::pattern(70000));
    const std::string config = mp::upload("config", "\"c.xml\"", mp::pattern(20000));
    struct Case {
        const char *what;
        cgi_env env;
        std::string body;
        const char *reply_has;
    };
    cgi_env missing_webroot = post_of(mp::kType, config.size());
    missing_webroot["ZEZEZ_WEBROOT"] = "/nonexistent/zezez";
    cgi_env get_with_length = get_env();
    get_with_length["CONTENT_LENGTH"] = "5000";
    const Case cases[] = {
        {"administrator's firmware", post_of(mp::kType, firmware.size()), firmware,
         "<html><body>20</body></html>"},
        {"a file from a client not logged in", post_of(mp::kType, config.size()), config, "LOGIN"},
        {"a body of no known type", post_of("text/plain", 9000), std::string(9000, 'x'), "LOGIN"},
        {"a GET with a body", get_with_length, std::string(5000, 'x'), "LOGIN"},
        {"no reply at all", missing_webroot, config, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_device dev(kDevice);
        dev.write_web("templates/login_template_pc", "LOGIN\n");
        // Only an administrator's session streams firmware to the device.
        const std::string admin = post_login(dev, "192.168.0.100", "s3cret");
        ASSERT_FALSE(admin.empty());
        cgi_env env = c.env;
        if (c.body == firmware) env["HTTP_COOKIE"] = "session_num=" + admin;
        body_pipe in(c.body + "NEXT");
        cgi_result r = dev.finish(dev.start_with_stdin(env, in.fds[0]));
        EXPECT_EQ(r.status, 0);
        if (*c.reply_has)
            EXPECT_NE(r.raw.find(c.reply_has), std::string::npos) << r.raw;
        else
            EXPECT_EQ(r.raw, "");
        EXPECT_EQ(in.unread(), "NEXT");
    }
}

// A body that stops short of CONTENT_LENGTH: the reply goes out whole, and
// the handler gives up on the rest after a second without data.
TEST(Lifecycle, BodyThatStopsShortGivenUpAfterASecond) {
    test_device dev;
    dev.write_web("templates/login_template_pc", "LOGIN\n");
    body_pipe in("only part");
    auto started = std::chrono::steady_clock::now();
    cgi_result r = dev.finish(dev.start_with_stdin(post_of("text/plain", 100), in.fds[0]));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "LOGIN\n");
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 10.0);
}

// A signal while the handler waits for the rest of the body ends it at once
// and adds nothing to the reply, which is whole already.
TEST(Lifecycle, SignalWhileReadingTheRestKeepsTheReply) {
    test_device dev;
    dev.write_web("templates/login_template_pc", "LOGIN\n");
    body_pipe in("only part");
    pid_t pid = dev.start_with_stdin(post_of("text/plain", 100), in.fds[0]);
    // Nothing reads this body before the reply has gone out: once the pipe is
    // empty the handler waits for more.
    in.written();
    for (int i = 0; i < 3000; i++) {
        int n = -1;
        if (ioctl(in.fds[0], FIONREAD, &n) == 0 && n == 0) break;
        usleep(1000);
    }
    kill(pid, SIGTERM);
    cgi_result r = dev.finish(pid);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body, "LOGIN\n");
}

// What a web server has of a request when the handler starts to exit: the
// process is stopped there (PTRACE_O_TRACEEXIT), before the kernel tears it
// down and closes its files.
struct at_exit {
    int status = -1;
    std::string out;
    bool out_ended = false; // the server would have read the end of output
    bool err_ended = false; // ... and of standard error
};

// Reads what is in a non-blocking pipe; true once it has ended.
bool read_pipe(int fd, std::string &into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        return n == 0;
    }
}

at_exit run_to_exit(const test_device &dev, cgi_env env, int in_fd) {
    env.emplace("ZEZEZ_TMPDIR", dev.tmp());
    env.emplace("ZEZEZ_DEVICE", dev.path("zezez-device.json"));
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QEMU_LD_PREFIX"})
        if (const char *v = getenv(pass)) env.emplace(pass, v);
#ifdef __SANITIZE_ADDRESS__
    // LeakSanitizer cannot run in a traced process; the other tests look for leaks.
    std::string asan = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : "";
    env["ASAN_OPTIONS"] = asan + "detect_leaks=0";
#endif
    std::vector<std::string> vars, args;
    for (const auto &kv : env) vars.push_back(kv.first + "=" + kv.second);
    if (const char *launcher = getenv("ZEZEZ_TEST_LAUNCHER")) {
        std::istringstream words(launcher);
        for (std::string w; words >> w;) args.push_back(w);
    }
    args.push_back(ZEZEZ_CGI_PATH);
    std::vector<char *> envp, argv;
    for (std::string &v : vars) envp.push_back(v.data());
    for (std::string &a : args) argv.push_back(a.data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);

    at_exit r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (chdir(dev.webroot().c_str()) != 0) _exit(126);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    std::string err_text;
    int ws = 0;
    // Stopped at the exec first; from there on, once more as it exits.
    if (waitpid(pid, &ws, 0) == pid && WIFSTOPPED(ws)) {
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    }
    for (int waited_ms = 0; waited_ms < 30000;) {
        pid_t done = waitpid(pid, &ws, WNOHANG);
        if (done == 0) { // the pipes must not fill while it runs
            read_pipe(out[0], r.out);
            read_pipe(err[0], err_text);
            usleep(1000);
            waited_ms++;
            continue;
        }
        if (done != pid || !WIFSTOPPED(ws)) break;
        if (ws >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            r.out_ended = read_pipe(out[0], r.out);
            r.err_ended = read_pipe(err[0], err_text);
            ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        } else {
            ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(WSTOPSIG(ws)));
        }
    }
    if (waitpid(pid, &ws, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    read_pipe(err[0], err_text);
    fputs(err_text.c_str(), stderr);
    close(out[0]);
    close(err[0]);
    return r;
}

// A server takes the end of the handler's output for the end of the reply
// (fcgiwrap that of its standard error too): both end before the process
// starts to exit, whichever way the request ends, so no server waits for the
// kernel to tear the process down. A sanitizer build keeps standard error
// for its reports.
TEST(Lifecycle, ReplyEndsBeforeTheExit) {
    // Under an emulator the trace stops the emulator, whose own copies of the
    // descriptors and its exit say nothing of the handler's.
    if (const char *launcher = getenv("ZEZEZ_TEST_LAUNCHER"); launcher && *launcher)
        GTEST_SKIP() << "the handler runs under " << launcher << ": its exit is not traced";
    const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                               "procedures": {"11": 20}})";
    const std::string firmware = mp::upload("firmware", "\"fw.bin\"", mp::pattern(70000));
    cgi_env missing_webroot = get_env();
    missing_webroot["ZEZEZ_WEBROOT"] = "/nonexistent/zezez";
    cgi_env get_with_length = get_env();
    get_with_length["CONTENT_LENGTH"] = "5000";
    struct Case {
        const char *what;
        cgi_env env;
        std::string body;
        const char *reply_has;
    };
    const Case cases[] = {
        {"a page", get_env(), "", "LOGIN"},
        {"a body left unread", get_with_length, std::string(5000, 'x'), "LOGIN"},
        {"administrator's firmware", post_of(mp::kType, firmware.size()), firmware,
         "<html><body>20</body></html>"},
        {"no reply at all", missing_webroot, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_device dev(kDevice);
        dev.write_web("templates/login_template_pc", "LOGIN\n");
        cgi_env env = c.env;
        if (c.body == firmware) {
            const std::string admin = post_login(dev, "192.168.0.100", "s3cret");
            ASSERT_FALSE(admin.empty());
            env["HTTP_COOKIE"] = "session_num=" + admin;
        }
        body_pipe in(c.body);
        at_exit r = run_to_exit(dev, env, in.fds[0]);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.out_ended);
#ifndef __SANITIZE_ADDRESS__
        EXPECT_TRUE(r.err_ended);
#endif
        if (*c.reply_has)
            EXPECT_NE(r.out.find(c.reply_has), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out, "");
    }
}

// ZEZEZ_WEBROOT names the directory of the pages and templates, whatever
// directory the server started the handler in.
TEST(Lifecycle, WebRootEnteredFirst) {
    struct Case {
        const char *webroot; // null: unset; "@" for the test's pages directory
        const char *body;
    };
    const Case cases[] = {
        {nullptr, "LOGIN IN THE START DIRECTORY\n"},
        {"", "LOGIN IN THE START DIRECTORY\n"},
        {"@", "LOGIN IN THE PAGES\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.webroot ? c.webroot : "(unset)");
        test_device dev;
        dev.write_web("templates/login_template_pc", "LOGIN IN THE START DIRECTORY\n");
        write_file(dev.path("pages/templates/login_template_pc"), "LOGIN IN THE PAGES\n");
        cgi_env env = get_env();
        if (c.webroot) env["ZEZEZ_WEBROOT"] = *c.webroot == '@' ? dev.path("pages") : c.webroot;
        cgi_result r = dev.run(env);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.body, c.body);
    }
    // A directory that cannot be entered: no reply, and no page of whatever
    // directory the handler was started in.
    test_device dev;
    dev.write_web("templates/login_template_pc", "LOGIN IN THE START DIRECTORY\n");
    cgi_env env = get_env();
    env["ZEZEZ_WEBROOT"] = dev.path("missing");
    cgi_result r = dev.run(env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, "");
}

} // namespace
