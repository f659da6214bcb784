/*
 * Runs the handler as a child process for each request, inside a private temporary directory per
 * test_device that holds the device file and a web root. start writes the body to an unlinked
 * temporary file used as standard input, then start_with_stdin forks and records the pid's output
 * file names in a map guarded by a mutex. finish must then be called once per pid: it waits, reads
 * and removes those files, and splits standard output into head, header lines and body. The map
 * and its lock are shared, so requests can be started and finished from several threads.
 */
#include "tests/harness.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

// start_with_stdin adds an entry for each child and finish removes it; both hold this lock while
// touching the map.
std::mutex outputs_lock;
// pid -> the files holding its standard output and standard error
std::map<pid_t, std::pair<std::string, std::string>> outputs;

// The nftw callback: with FTW_DEPTH a directory's entries come before the directory itself, so
// remove() finds each directory already empty; a nonzero return stops the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

// Uses TMPDIR when it is set and not empty, otherwise /tmp; mkdtemp fills in the XXXXXX in place,
// so the template needs a writable buffer.
std::string make_temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/zezez-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    return buf.data();
}

// Example: raw "A: 1\r\nB: 2\r\n\r\nhi" gives head "A: 1\r\nB: 2", headers {"A: 1", "B: 2"} and
// body "hi"; without a blank line, head and headers stay empty.
void split_response(cgi_result &r) {
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        r.body = r.raw;
        return;
    }
    r.head = r.raw.substr(0, end);
    r.body = r.raw.substr(end + 4);
    size_t pos = 0;
    // The test is <= so the last line, which has no CR LF, is still taken; an empty head yields
    // one empty header line.
    while (pos <= r.head.size()) {
        size_t eol = r.head.find("\r\n", pos);
        if (eol == std::string::npos) eol = r.head.size();
        r.headers.push_back(r.head.substr(pos, eol - pos));
        pos = eol + 2;
    }
}

} // namespace

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates each parent in turn, so "a/b/c.txt" gives mkdir("a") and then mkdir("a/b"); errors such
// as an existing directory are ignored. Starting at 1 keeps a leading '/' from becoming mkdir("").
void write_file(const std::string &path, const std::string &content) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        std::string dir = path.substr(0, slash);
        for (size_t p = 1; p <= dir.size(); p++)
            if (p == dir.size() || dir[p] == '/') mkdir(dir.substr(0, p).c_str(), 0755);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// dir_ is declared first, so it is set before the body builds the web root and writes the device
// file inside it.
test_device::test_device(const std::string &device_json) : dir_(make_temp_dir()) {
    webroot_ = dir_ + "/www";
    mkdir(webroot_.c_str(), 0755);
    set_device(device_json);
}

// FTW_PHYS does not follow symbolic links, so the walk stays inside this device's own directory.
test_device::~test_device() {
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void test_device::set_device(const std::string &device_json) {
    json_holder doc(json_loads(device_json.c_str(), 0, nullptr));
    // Input that does not parse gives a null document, which also fails this test.
    if (!json_is_object(doc.get())) throw std::runtime_error("device state is not an object");
    if (!json_object_get(doc.get(), "journal"))
        json_object_set_new(doc.get(), "journal", json_string("journal.log"));
    if (!json_object_get(doc.get(), "firmware_image"))
        json_object_set_new(doc.get(), "firmware_image", json_string("firmware.bin"));
    char *text = json_dumps(doc.get(), JSON_INDENT(2));
    write_tmp("zezez-device.json", text);
    free(text);
}

void test_device::write_tmp(const std::string &name, const std::string &content) const {
    write_file(path(name), content);
}

void test_device::write_web(const std::string &name, const std::string &content) const {
    write_file(webroot_ + "/" + name, content);
}

bool test_device::tmp_exists(const std::string &name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
}

std::string test_device::read_tmp(const std::string &name) const {
    return read_file(path(name));
}

json_holder test_device::device_state() const {
    return json_holder(json_load_file(path("zezez-device.json").c_str(), 0, nullptr));
}

json_holder test_device::store_json() const {
    std::string s = store();
    return json_holder(json_loads(s.c_str(), 0, nullptr));
}

std::vector<std::string> test_device::journal() const {
    std::vector<std::string> lines;
    std::istringstream in(read_tmp("journal.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> test_device::journal_ops() const {
    std::vector<std::string> ops;
    for (const std::string &line : journal()) {
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        const char *op = json_string_value(json_object_get(j.get(), "op"));
        ops.push_back(op ? op : "?");
    }
    return ops;
}

void test_device::clear_journal() const {
    unlink(path("journal.log").c_str());
}

pid_t test_device::start(const cgi_env &env, const std::string &body) const {
    // The file is unlinked at once, but the open descriptor still reads it; the rewind lets the
    // child read the body from its first byte.
    char in_name[] = "/tmp/zezez-in-XXXXXX";
    int in_fd = mkstemp(in_name);
    if (in_fd < 0) throw std::runtime_error("mkstemp failed");
    unlink(in_name);
    if (write(in_fd, body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        throw std::runtime_error("short write of the body");
    lseek(in_fd, 0, SEEK_SET);
    pid_t pid = start_with_stdin(env, in_fd);
    close(in_fd);
    return pid;
}

pid_t test_device::start_with_stdin(const cgi_env &env, int in_fd, int given_out_fd) const {
    char out_name[] = "/tmp/zezez-out-XXXXXX";
    char err_name[] = "/tmp/zezez-err-XXXXXX";
    int out_fd = given_out_fd >= 0 ? given_out_fd : mkstemp(out_name);
    // An empty name tells finish that no standard output file is owned here, so r.raw stays empty.
    if (given_out_fd >= 0) out_name[0] = '\0';
    int err_fd = mkstemp(err_name);
    if (out_fd < 0 || err_fd < 0) throw std::runtime_error("mkstemp failed");

    // Built before fork: the child only calls async-signal-safe functions.
    std::vector<std::string> vars;
    for (const auto &kv : env) vars.push_back(kv.first + "=" + kv.second);
    // Variables the test puts in env take precedence over these defaults.
    if (!env.count("ZEZEZ_TMPDIR")) vars.push_back("ZEZEZ_TMPDIR=" + dir_);
    if (!env.count("ZEZEZ_DEVICE")) vars.push_back("ZEZEZ_DEVICE=" + path("zezez-device.json"));
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QEMU_LD_PREFIX"})
        if (const char *v = getenv(pass)) vars.push_back(std::string(pass) + "=" + v);
    std::vector<char *> envp;
    for (std::string &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    // ZEZEZ_TEST_LAUNCHER runs the handler through an emulator (cross builds).
    std::string cgi = cgi_;
    std::vector<std::string> args;
    // The launcher's words come before the handler's path, so argv[0] is the emulator, for example
    // "qemu-arm -L /x" followed by the handler.
    if (const char *launcher = getenv("ZEZEZ_TEST_LAUNCHER"); launcher && *launcher) {
        std::istringstream words(launcher);
        for (std::string w; words >> w;) args.push_back(w);
    }
    args.push_back(cgi);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Supplementary groups and the gid are dropped before the uid, because once setuid has
        // dropped root the gid can no longer be changed. Exit codes 125, 126 and 127 show which
        // step failed.
        if (gid_ != static_cast<gid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
            _exit(125);
        if (chdir(webroot_.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (given_out_fd < 0) close(out_fd);
    close(err_fd);
    std::lock_guard<std::mutex> g(outputs_lock);
    outputs[pid] = {out_name, err_name};
    return pid;
}

cgi_result test_device::finish(pid_t pid) const {
    cgi_result r;
    int wstatus = 0;
    struct rusage usage = {};
    // Polls every 5 ms; after 30000 ms it sends SIGKILL and then blocks until the child is reaped.
    // A wait error other than EINTR ends the loop with wstatus still 0, which reads as status 0.
    for (int waited_ms = 0;; waited_ms += 5) {
        pid_t done = wait4(pid, &wstatus, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) break;
        if (waited_ms >= 30000) {
            kill(pid, SIGKILL);
            wait4(pid, &wstatus, 0, &usage);
            break;
        }
        usleep(5000);
    }
    // Example: a child killed by SIGKILL (9) gives status 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // On Linux ru_maxrss is counted in kilobytes.
    r.peak_kib = usage.ru_maxrss;
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::pair<std::string, std::string> names;
    {
        std::lock_guard<std::mutex> g(outputs_lock);
        // A pid that was never started gives empty names, and read_file("") then returns empty
        // text.
        names = outputs[pid];
        outputs.erase(pid);
    }
    if (!names.first.empty()) {
        r.raw = read_file(names.first);
        unlink(names.first.c_str());
    }
    r.err = read_file(names.second);
    unlink(names.second.c_str());
    // Sanitizer reports and the handler's log lines stay in sight.
    fputs(r.err.c_str(), stderr);
    split_response(r);
    return r;
}

cgi_result test_device::run(const cgi_env &env, const std::string &body) const {
    return finish(start(env, body));
}

cgi_env get_env(const std::string &query, const std::string &remote) {
    cgi_env env{{"REQUEST_METHOD", "GET"},
                {"REMOTE_ADDR", remote},
                {"HTTP_HOST", "192.168.0.1"},
                {"SERVER_PROTOCOL", "HTTP/1.1"}};
    // An empty query leaves QUERY_STRING unset rather than set to "".
    if (!query.empty()) env["QUERY_STRING"] = query;
    return env;
}

cgi_env post_env(const std::string &body, const std::string &remote) {
    cgi_env env = get_env("", remote);
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
    // CONTENT_LENGTH is taken from the body passed here, so the same text must be given to run as
    // standard input, as post_login does.
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    return env;
}

// Matches the first header line with this exact, case-sensitive prefix. Example: "Set-Cookie:
// session_num=42; Path=/" gives "42", and a line without ';' gives the whole rest.
std::string cookie_of(const cgi_result &r, const std::string &name) {
    const std::string prefix = "Set-Cookie: " + name + "=";
    for (const std::string &h : r.headers)
        if (h.compare(0, prefix.size(), prefix) == 0) {
            std::string value = h.substr(prefix.size());
            return value.substr(0, value.find(';'));
        }
    return "";
}

std::string post_login(const test_device &dev, const std::string &remote,
                       const std::string &password, const std::string &login) {
    const std::string body = "update_login=" + login + "&update_password=" + password;
    return cookie_of(dev.run(post_env(body, remote), body), "session_num");
}

// The pattern requires the "->" marker, so only waiter lines match and lines for held locks are
// skipped. It checks every 5 ms for up to 30 s, and returns false at once if /proc/locks cannot be
// opened.
bool wait_until_lock_waiting(pid_t pid) {
    for (int waited_ms = 0; waited_ms < 30000; waited_ms += 5) {
        FILE *locks = fopen("/proc/locks", "r");
        if (!locks) return false;
        bool queued = false;
        char line[256];
        // A waiter's line: "3: -> POSIX  ADVISORY  WRITE <pid> <dev:inode> <start> <end>".
        while (!queued && fgets(line, sizeof line, locks)) {
            long long waiter = 0;
            queued = sscanf(line, "%*d: -> %*s %*s %*s %lld", &waiter) == 1 && waiter == pid;
        }
        fclose(locks);
        if (queued) return true;
        usleep(5000);
    }
    return false;
}
