/* Starts programs as a web server starts a CGI program, over and over, and
 * reports each one's median wall time and peak memory.
 *
 *   runner [-n RUNS] [-s FIXTURE:STORE] [-i BODY] [-o OUT] [-e NAME=VALUE]... \
 *          -- PROGRAM...
 *
 * Every run starts one program with exactly the -e variables as its
 * environment, the working directory of the runner, the body on a pipe as its
 * standard input and its standard output sent to OUT (default /dev/null).
 * The programs take turns, so that a change in the machine's load falls on
 * each of them alike. Before each run the file STORE is made a copy of
 * FIXTURE again, outside the timed part, so that every run finds the same
 * state. The time of a run is from the spawn to the end of the wait: the
 * start of the process, the whole body fed to it and its exit.
 *
 * Prints one line per program: "median-microseconds peak-KiB". The peak is
 * taken in one more run of each program, outside the timing, under ptrace:
 * the VmHWM of the process as it exits. The maximum resident set that wait4
 * reports would not do: it also counts the memory of the process that
 * started the program, as it stood before the exec.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define MAX_PROGRAMS 4
#define MAX_ENV 64

static void die(const char *what) {
    perror(what);
    exit(2);
}

/* A whole file mapped into memory; an empty or missing name is no bytes. */
static const char *map_file(const char *path, size_t *size) {
    *size = 0;
    if (!path || !*path) return NULL;
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) die(path);
    *size = (size_t)st.st_size;
    if (*size == 0) {
        close(fd);
        return NULL;
    }
    void *p = mmap(NULL, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (p == MAP_FAILED) die(path);
    close(fd);
    return p;
}

static void put_file(const char *path, const char *data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die(path);
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) die(path);
        data += n;
        size -= (size_t)n;
    }
    close(fd);
}

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

/* The high-water mark of the resident set of a stopped traced process, KiB. */
static long hwm_kib(pid_t pid) {
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE *f = fopen(path, "r");
    long kib = -1;
    if (!f) return -1;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld", &kib) == 1) break;
    fclose(f);
    return kib;
}

static void feed(int fd, const char *body, size_t size) {
    for (size_t fed = 0; fed < size;) {
        ssize_t n = write(fd, body + fed, size - fed);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        fed += (size_t)n;
    }
    close(fd);
}

/* Runs program once to its end. Without trace: 0, spawned the cheapest way.
 * With trace: its peak resident set in KiB. -1 when it fails. */
static long run_once(char *program, char **env, const char *out, const char *body, size_t size,
                     int trace) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) die("pipe");
    char *args[] = {program, NULL};
    pid_t pid;
    if (!trace) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid, program, &actions, NULL, args, env);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            errno = rc;
            die(program);
        }
    } else {
        pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = open("/dev/null", O_WRONLY);
            if (o < 0 || e < 0 || dup2(pipefd[0], 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
                _exit(127);
            ptrace(PTRACE_TRACEME, 0, NULL, NULL);
            execve(program, args, env);
            _exit(127);
        }
    }
    close(pipefd[0]);
    long kib = 0;
    int status;
    if (trace) {
        /* Stopped at the exec: from here on, stop once more as it exits. */
        if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) die("ptrace");
        ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)(long)PTRACE_O_TRACEEXIT);
        ptrace(PTRACE_CONT, pid, NULL, NULL);
    }
    feed(pipefd[1], body, size);
    for (;;) {
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR) continue;
            die("waitpid");
        }
        if (!WIFSTOPPED(status)) break;
        int sig = WSTOPSIG(status);
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            kib = hwm_kib(pid);
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)sig);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s ended with status %d\n", program, status);
        return -1;
    }
    return kib;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
    int runs = 1;
    const char *fixture = NULL, *store = NULL, *body_path = NULL, *out = "/dev/null";
    char *env[MAX_ENV + 1];
    int envc = 0;
    int opt;
    while ((opt = getopt(argc, argv, "n:s:i:o:e:")) != -1) {
        switch (opt) {
        case 'n':
            runs = atoi(optarg);
            break;
        case 's': {
            char *colon = strchr(optarg, ':');
            if (!colon) die("-s FIXTURE:STORE");
            *colon = '\0';
            fixture = optarg;
            store = colon + 1;
            break;
        }
        case 'i':
            body_path = optarg;
            break;
        case 'o':
            out = optarg;
            break;
        case 'e':
            if (envc == MAX_ENV) die("too many variables");
            env[envc++] = optarg;
            break;
        default:
            return 2;
        }
    }
    env[envc] = NULL;
    if (optind >= argc || runs < 1) {
        fprintf(stderr, "usage: runner [-n RUNS] [-s FIXTURE:STORE] [-i BODY] [-o OUT] "
                        "[-e NAME=VALUE]... -- PROGRAM...\n");
        return 2;
    }
    char **programs = argv + optind;
    int nprograms = argc - optind;
    if (nprograms > MAX_PROGRAMS) {
        fprintf(stderr, "at most %d programs\n", MAX_PROGRAMS);
        return 2;
    }

    size_t fixture_size = 0, body_size;
    const char *fixture_data = fixture ? map_file(fixture, &fixture_size) : NULL;
    const char *body = map_file(body_path, &body_size);
    signal(SIGPIPE, SIG_IGN); /* a program that does not read its body */

    double *times = calloc((size_t)runs * nprograms, sizeof *times);
    if (!times) die("calloc");
    for (int r = 0; r < runs; r++) {
        for (int p = 0; p < nprograms; p++) {
            if (store) put_file(store, fixture_data, fixture_size);
            double start = now_us();
            if (run_once(programs[p], env, out, body, body_size, 0) < 0) return 1;
            times[(size_t)p * runs + r] = now_us() - start;
        }
    }
    long peak[MAX_PROGRAMS];
    for (int p = 0; p < nprograms; p++) {
        if (store) put_file(store, fixture_data, fixture_size);
        peak[p] = run_once(programs[p], env, out, body, body_size, 1);
        if (peak[p] < 0) return 1;
    }
    for (int p = 0; p < nprograms; p++) {
        double *t = times + (size_t)p * runs;
        qsort(t, (size_t)runs, sizeof *t, by_value);
        double median = runs % 2 ? t[runs / 2] : (t[runs / 2 - 1] + t[runs / 2]) / 2;
        printf("%.0f %ld\n", median, peak[p]);
    }
    return 0;
}
