// Where the handler keeps, reads and writes its files under the tmp directory.
//
// The device uses /tmp; ZEZEZ_TMPDIR moves every such file elsewhere so that
// tests and demos run in private directories.
#ifndef ZEZEZ_CORE_PATHS_H
#define ZEZEZ_CORE_PATHS_H

#include <stddef.h>

struct flock;
struct stat;

// The tmp directory, always ending in '/'.
const char *tmp_dir();
// tmp_dir() followed by name into buf; -1 when it does not fit.
int tmp_path(char *buf, size_t size, const char *name);

constexpr const char *STORE_NAME = "check_session.json";
constexpr const char *CONFIG_XML_NAME = "config.xml";
constexpr const char *CONFIG_BACKUP_NAME = "config_backup.tar.gz";
constexpr const char *SYSLOG_NAME = "syslog.txt";

// Names in the tmp directory that belong to the system and must never be
// replaced or removed on a client's behalf: the files above, the store's own
// helper files, the device file, "." and "..".
bool is_reserved_tmp_name(const char *base);

// The tmp dir may be shared with every other program of the device, any of
// which can create a name there before the handler does. A file the handler
// keeps state in is used only when it is a regular file of the handler's own
// user that no one else may write.
bool is_own_file(const struct stat &st);
// Says in the system log (and on standard error, which the web server logs)
// why a file in the tmp dir is not used or a request ended.
void log_tmp_refusal(const char *path, const char *why);
// Takes a record lock, waiting for it at most LOCK_WAIT_SECONDS. A lock held
// longer than that is held by a process that is stuck, or planted: the
// request then ends at once, without a reply and with nothing written, and
// the log says so. 0 once the lock is held, -1 when it cannot be taken.
constexpr unsigned LOCK_WAIT_SECONDS = 10;
int lock_within_limit(int fd, struct flock *lock, const char *path);

// Files under the tmp dir that only this process may remove: the store's
// replacement while it is written, and an upload from its creation until the
// request has applied or dropped it. A request stopped by a signal removes
// them in its handler, so that nothing half-written or orphaned is left; a
// handler killed outright leaves them: the store's replacement to its next
// writer, an upload until the tmp dir is emptied, since no upload opens a
// file that is already there.
enum unfinished_slot { UNFINISHED_STORE, UNFINISHED_UPLOAD, UNFINISHED_SLOTS };
// Call before the file is created, or just after it with SIGINT and SIGTERM
// held back; a path that does not fit is not noted.
void unfinished_file_set(unfinished_slot slot, const char *path);
void unfinished_file_clear(unfinished_slot slot);
// Async-signal-safe: unlink(2) only.
void remove_unfinished_files();

#endif
