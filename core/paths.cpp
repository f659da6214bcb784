#include "core/paths.h"

#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// The signal handler reads a slot's path only while its flag is set, and the
// flag is set only once the whole path is there.
struct unfinished_file {
    char path[PATH_MAX];
    volatile sig_atomic_t armed;
};
unfinished_file unfinished[UNFINISHED_SLOTS];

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
