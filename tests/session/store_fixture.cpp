#include "tests/session/store_fixture.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ftw.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "core/paths.h"
#include "core/state.h"
#include "input/params.h"

namespace {

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

struct private_dir {
    std::string made, path;
    private_dir() {
        char pattern[] = "/tmp/zezez-session-XXXXXX";
        if (mkdtemp(pattern)) {
            made = pattern;
            setenv("ZEZEZ_TMPDIR", pattern, 1);
        }
        // The tmp dir is fixed by its first use in the process: take whatever
        // it is and make sure it exists.
        path = tmp_dir();
        mkdir(path.c_str(), 0700);
    }
    ~private_dir() {
        nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        if (!made.empty()) rmdir(made.c_str());
    }
};

} // namespace

long uptime_shift = 0;

// Stands in for the C library's: the handler's uptime clock, moved on by
// uptime_shift so that a store can be six hours old on a machine that has
// just booted.
extern "C" int sysinfo(struct sysinfo *info) {
    int rc = static_cast<int>(syscall(SYS_sysinfo, info));
    if (rc == 0) info->uptime += uptime_shift;
    return rc;
}

bool clock_fails = false;

// Stands in for the C library's, so that a test can make the wall clock fail.
// Through clock_gettime, not the system call: where time_t has 64 bits on a
// 32-bit CPU, the call's own struct is not the one the caller hands in.
extern "C" int gettimeofday(struct timeval *tv, void *) {
    if (clock_fails) return -1;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

std::string store_test::dir() {
    static private_dir d;
    return d.path;
}

void store_test::SetUp() {
    unlink(store_path().c_str());
    unlink((store_path() + ".tmp").c_str());
    params = json_object();
    current_privilege = PRIV_BAD_AUTH;
    uptime_shift = 1000000;
}

void store_test::TearDown() {
    free_parameters(params);
    params = nullptr;
    unlink(store_path().c_str());
    unlink((store_path() + ".tmp").c_str());
    uptime_shift = 0;
    clock_fails = false;
}

json_holder store_test::store_json() {
    return json_holder(json_load_file(store_path().c_str(), 0, nullptr));
}

std::string store_test::member(const char *path) {
    json_holder root = store_json();
    json_t *value = json_object_get_by_fullname(root.get(), path);
    if (!value) return "";
    char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
    std::string s = text;
    free(text);
    return s;
}

struct stat store_test::store_stat() {
    struct stat st = {};
    lstat(store_path().c_str(), &st);
    return st;
}

long store_test::uptime() {
    struct sysinfo info;
    sysinfo(&info);
    return info.uptime;
}

long long store_test::now() {
    struct timeval tv = {};
    gettimeofday(&tv, nullptr);
    return tv.tv_sec;
}

bool run_in_children(int n, int (*fn)(int index)) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0) _exit(fn(i));
        if (pid > 0) pids.push_back(pid);
    }
    bool ok = static_cast<int>(pids.size()) == n;
    for (pid_t pid : pids) {
        int status = 0;
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}
