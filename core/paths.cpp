#include "core/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The signal handler reads a slot's path only while its flag is set, and the
// flag is set only once the whole path is there.
struct unfinished_file {
    // Every path noted here was made in a buffer of this size; kept small,
    // the slots share their page with the tmp dir's name.
    char path[1024];
    volatile sig_atomic_t armed;
};
unfinished_file unfinished[UNFINISHED_SLOTS];

volatile sig_atomic_t lock_wait_over = 0;

void end_lock_wait(int) {
    lock_wait_over = 1;
    // Again a second later: one that came just before the wait began again
    // (after another signal broke it) would otherwise leave it without end.
    alarm(1);
}

} // namespace

const char *tmp_dir() {
    static char dir[512];
    if (!dir[0]) {
        const char *env = getenv("ZEZEZ_TMPDIR");
        if (!env || !*env || strlen(env) + 2 > sizeof dir) env = "/tmp";
        size_t len = strlen(env);
        memcpy(dir, env, len);
        if (dir[len - 1] != '/') dir[len++] = '/';
        dir[len] = '\0';
    }
    return dir;
}

int tmp_path(char *buf, size_t size, const char *name) {
    int n = snprintf(buf, size, "%s%s", tmp_dir(), name);
    return n < 0 || static_cast<size_t>(n) >= size ? -1 : 0;
}

bool is_reserved_tmp_name(const char *base) {
    static const char *const names[] = {
        STORE_NAME, CONFIG_XML_NAME, CONFIG_BACKUP_NAME, SYSLOG_NAME, ".", ".."};
    for (const char *n : names)
        if (strcmp(base, n) == 0) return true;
    // The store's replacement files are written beside it under this prefix.
    if (strncmp(base, STORE_NAME, strlen(STORE_NAME)) == 0) return true;
    const char *device = getenv("ZEZEZ_DEVICE");
    const char *device_base = device ? strrchr(device, '/') : nullptr;
    device_base = device_base ? device_base + 1 : device ? device : "zezez-device.json";
    return strcmp(base, device_base) == 0;
}

bool is_own_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void log_tmp_refusal(const char *path, const char *why) {
    openlog("zezez", LOG_PID | LOG_PERROR, 0);
    syslog(LOG_WARNING, "%s: %s", path, why);
}

int lock_within_limit(int fd, struct flock *lock, const char *path) {
    // Free at once, as nearly always: no timer.
    if (fcntl(fd, F_SETLK, lock) == 0) return 0;
    if (errno != EACCES && errno != EAGAIN) return -1;
    struct sigaction wake, saved;
    memset(&wake, 0, sizeof wake);
    wake.sa_handler = end_lock_wait; // without SA_RESTART: the wait returns EINTR
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &saved);
    lock_wait_over = 0;
    alarm(LOCK_WAIT_SECONDS);
    int rc;
    while ((rc = fcntl(fd, F_SETLKW, lock)) != 0 && errno == EINTR && !lock_wait_over) {}
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    if (rc == 0 || !lock_wait_over) return rc == 0 ? 0 : -1;
    log_tmp_refusal(path, "lock held by another process for 10 s: request ended without a reply");
    // Nothing of the reply has gone out (every lock is taken before it
    // starts) and nothing was written under a lock this process did not get;
    // only an upload of this request is left to remove.
    remove_unfinished_files();
    _exit(0);
}

void unfinished_file_set(unfinished_slot slot, const char *path) {
    unfinished_file &f = unfinished[slot];
    f.armed = 0;
    size_t len = strlen(path);
    if (len >= sizeof f.path) return;
    memcpy(f.path, path, len + 1);
    f.armed = 1;
}

void unfinished_file_clear(unfinished_slot slot) {
    unfinished[slot].armed = 0;
}

void remove_unfinished_files() {
    for (unfinished_file &f : unfinished)
        if (f.armed) unlink(f.path);
}
