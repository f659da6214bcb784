// Runs the built handler exactly as a web server does: a CGI environment and
// nothing else, the body on standard input, the web root as working directory,
// a private tmp dir and device file. Each test_device lives in its own
// directory, so tests run in parallel.
#ifndef ZEZEZ_TESTS_HARNESS_H
#define ZEZEZ_TESTS_HARNESS_H

#include <jansson.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

using cgi_env = std::map<std::string, std::string>;

struct cgi_result {
    int status = -1;                  // exit status, or 128 + signal when killed
    std::string raw;                  // everything written to standard output
    std::string head;                 // up to the empty line, without it
    std::string body;                 // after the empty line (all of raw when there is none)
    std::vector<std::string> headers; // header lines without their CR LF
    std::string err;                  // standard error (also passed on to this process's)
    long peak_kib = 0;                // the process's peak resident memory
    double cpu_seconds = 0;           // user and system time it used
};

// An owned JSON reference for tests.
struct json_holder {
    json_t *p = nullptr;
    json_holder() = default;
    explicit json_holder(json_t *owned) : p(owned) {}
    json_holder(const json_holder &) = delete;
    json_holder &operator=(const json_holder &) = delete;
    json_holder(json_holder &&o) noexcept : p(o.p) { o.p = nullptr; }
    ~json_holder() { json_decref(p); }
    json_t *get() const { return p; }
};

class test_device {
  public:
    // device_json: the device state; "journal" and "firmware_image" are added
    // ("journal.log", "firmware.bin" in the tmp dir) unless it sets them.
    explicit test_device(const std::string &device_json = "{}");
    ~test_device();
    test_device(const test_device &) = delete;
    test_device &operator=(const test_device &) = delete;

    const std::string &tmp() const { return dir_; }
    const std::string &webroot() const { return webroot_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    void write_tmp(const std::string &name, const std::string &content) const;
    void write_web(const std::string &name, const std::string &content) const;
    bool tmp_exists(const std::string &name) const;
    std::string read_tmp(const std::string &name) const;

    // Replaces the device state (same rules as the constructor).
    void set_device(const std::string &device_json);
    json_holder device_state() const;
    std::string store() const { return read_tmp("check_session.json"); }
    json_holder store_json() const;
    void write_store(const std::string &content) const { write_tmp("check_session.json", content); }
    std::vector<std::string> journal() const;     // one compact JSON line each
    std::vector<std::string> journal_ops() const; // just the "op" of each line
    void clear_journal() const;

    // Runs another build of the handler (a path) from now on.
    void use_handler(const std::string &path) { cgi_ = path; }

    // Runs one request and waits for it (30 s at the most).
    cgi_result run(const cgi_env &env, const std::string &body = "") const;
    // Starts one request and returns its pid; finish() waits and collects it.
    pid_t start(const cgi_env &env, const std::string &body = "") const;
    // The same with the descriptor in_fd (left open here) as standard input,
    // and out_fd, when given, as standard output (finish() then has no raw).
    pid_t start_with_stdin(const cgi_env &env, int in_fd, int out_fd = -1) const;
    cgi_result finish(pid_t pid) const;

    // Later requests run as this user and group (the test must run as root).
    void run_as(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }

  private:
    std::string dir_, webroot_;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    std::string cgi_ = ZEZEZ_CGI_PATH;
};

// A GET with a query string; the common CGI variables are filled in.
cgi_env get_env(const std::string &query = "", const std::string &remote = "192.168.0.100");
// A POST of a URL-encoded body.
cgi_env post_env(const std::string &body, const std::string &remote = "192.168.0.100");

// The value a reply's Set-Cookie line gives name, or "" when it sets none.
std::string cookie_of(const cgi_result &r, const std::string &name);
// Logs in from remote by POST, as the login page does, without a session
// number, and returns the number of the new session ("" when none was set).
std::string post_login(const test_device &dev, const std::string &remote = "192.168.0.100",
                       const std::string &password = "right", const std::string &login = "admin");

// Waits until process pid is queued for a record lock (it shows in
// /proc/locks), so that a test acts on a process that really is blocked
// however slow the machine or emulator; false after 30 s.
bool wait_until_lock_waiting(pid_t pid);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

#endif
