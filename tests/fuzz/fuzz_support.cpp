/*
 * Gives fuzz targets a private directory, created once and removed at normal exit, plus
 * environment, standard input and standard output set or captured through unlinked scratch files
 * inside it. fuzz_setup must come first: scratch_fd builds its template from dir, and with dir
 * still empty it would create the file in the working directory. fuzz_stdin and fuzz_capture each
 * keep their own scratch descriptor across calls and rewrite it in place, so a long run opens no
 * more files. fuzz_reader walks one input front to back without copying it.
 */
#include "tests/fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "output/stream.h"

namespace {

std::string dir;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_dir() {
    // FTW_DEPTH visits a directory's entries before the directory, so remove() finds it empty;
    // FTW_PHYS removes symlinks instead of following them.
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// An unlinked file in the private dir, for standard input and output.
int scratch_fd() {
    std::string templ = dir + "scratch-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0) fuzz_fail("mkstemp");
    // Once unlinked, the file lives only as long as the descriptor and never shows up in a listing
    // of the dir.
    unlink(templ.c_str());
    return fd;
}

void rewrite(int fd, const std::string &bytes) {
    // Truncating first keeps a shorter text from leaving an old tail; pwrite leaves the offset
    // alone, so lseek puts the shared offset back at 0 for the next read.
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
        lseek(fd, 0, SEEK_SET) != 0)
        fuzz_fail("cannot rewrite a scratch file");
}

} // namespace

void fuzz_setup() {
    if (!dir.empty()) return;
    // RAM-backed like the device's /tmp: on a disk file system each
    // rewrite-and-close of a file may wait for the disk.
    const char *base = getenv("TMPDIR");
    if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/zezez-fuzz-XXXXXX";
    if (!mkdtemp(templ.data())) fuzz_fail("mkdtemp");
    dir = templ + "/";
    atexit(remove_dir);
    setenv("ZEZEZ_TMPDIR", dir.c_str(), 1);
    setenv("ZEZEZ_DEVICE", (dir + "zezez-device.json").c_str(), 1);
}

const std::string &fuzz_dir() {
    return dir;
}

void fuzz_setenv(const char *name, const std::string &value) {
    // putenv keeps the pointer: each variable owns one buffer that only grows.
    static std::map<std::string, std::string> buffers;
    std::string &buf = buffers[name];
    // c_str() cuts the value at its first NUL, which an environment text cannot hold.
    std::string text = std::string(name) + "=" + value.c_str();
    // Reserving double plus 64 (84 bytes for a 10-byte text) lets later, somewhat longer texts
    // reuse the same buffer.
    if (text.size() + 1 > buf.capacity()) buf.reserve(text.size() * 2 + 64);
    buf.assign(text);
    putenv(buf.data());
}

void fuzz_stdin(const std::string &bytes) {
    static int fd = -1;
    if (fd < 0) {
        fd = scratch_fd();
        if (dup2(fd, 0) < 0) fuzz_fail("dup2 stdin");
    }
    // Descriptor 0 shares the file and its offset with fd.
    rewrite(fd, bytes);
}

std::string fuzz_capture(void (*fn)(void *), void *arg) {
    static int fd = -1;
    if (fd < 0) fd = scratch_fd();
    // Flushing before redirecting keeps earlier buffered output out of the capture; the flush
    // after fn pushes fn's output into the file before descriptor 1 is restored.
    out_flush();
    rewrite(fd, "");
    int saved = dup(1);
    dup2(fd, 1);
    fn(arg);
    out_flush();
    dup2(saved, 1);
    close(saved);
    // rewrite left the offset at 0, so the offset after fn's writes is the number of bytes
    // captured.
    off_t size = lseek(fd, 0, SEEK_CUR);
    std::string out(static_cast<size_t>(size), '\0');
    if (pread(fd, out.data(), out.size(), 0) != size) fuzz_fail("cannot read the capture");
    return out;
}

void write_whole_file(const std::string &path, const std::string &content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        fuzz_fail("cannot write", path);
    close(fd);
}

std::string read_whole_file(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened reads as empty, the same as an empty file.
    if (fd < 0) return out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

void fuzz_fail(const char *what, const std::string &detail) {
    fprintf(stderr, "\n*** broken: %s\n%s\n", what, detail.c_str());
    abort();
}

std::string fuzz_reader::line(char delimiter) {
    const uint8_t *lf = static_cast<const uint8_t *>(memchr(p_, delimiter, end_ - p_));
    const uint8_t *stop = lf ? lf : end_;
    std::string s(reinterpret_cast<const char *>(p_), stop - p_);
    // The delimiter is skipped; without one the reader ends up at the end, and later calls return
    // empty strings.
    p_ = lf ? lf + 1 : end_;
    return s;
}

std::string fuzz_reader::rest() {
    std::string s(reinterpret_cast<const char *>(p_), end_ - p_);
    p_ = end_;
    return s;
}
