// The handler in a tmp dir it shares with other users, as on a router: it
// runs as nobody in a sticky, world-writable directory, and another user
// (daemon) has put things under the names it uses first: a directory, a file
// anyone may write, a link, a pipe, a file with a lock held on it. Whatever
// was planted keeps its content and gets nothing of ours, no request waits
// on it beyond the lock limit, and where the name was only the store's
// replacement the interface keeps working. Needs root to switch users.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}],
    "messages": {"130": {"status": 20, "data": "{\"list\": \"OUR LOG LINE\"}"}}})";
const char kTheirs[] = "another user's file\n";
const std::string kToken = "&tokenget=" + std::to_string('a' + 'd' + 'm');

std::string admin_store() {
    struct sysinfo si;
    sysinfo(&si);
    return R"({"time_create_sec": ")" + std::to_string(si.uptime) +
           R"(", "auth_session": {"adm": {"login": "admin", "password": "right",)"
           R"( "ip_address": "10.0.0.1", "privilege": 10}}, "ip_session": {}})";
}

// Runs fn in a child process as uid (its group as gid); true when it did
// all it meant to.
bool as_user(uid_t uid, gid_t gid, const std::function<bool()> &fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(setgid(gid) == 0 && setuid(uid) == 0 && fn() ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A process of uid that holds a write lock on the whole file at path
// (created with mode when missing) until the holder goes.
struct lock_holder {
    pid_t pid = -1;
    int release = -1; // closing it ends the process
    lock_holder(const std::string &path, uid_t uid, gid_t gid, mode_t mode) {
        int ready[2], hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(hold[1]);
            if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, mode);
            struct flock lock = {};
            if (fd < 0 || fchmod(fd, mode) != 0) _exit(1);
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
            char c = 'x';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            (void)!read(hold[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        release = hold[1];
        char c;
        if (read(ready[0], &c, 1) != 1) pid = -1;
        close(ready[0]);
    }
    ~lock_holder() {
        close(release);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    bool holds() const { return pid > 0; }
};

// What a planted name holds, to compare before and after.
std::string planted_state(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    std::string s = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " ";
    if (S_ISREG(st.st_mode)) return s + read_file(path);
    if (S_ISLNK(st.st_mode)) {
        char target[512];
        ssize_t n = readlink(path.c_str(), target, sizeof target);
        return s + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return s;
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The kinds of thing another user plants under a name.
enum plant_kind { directory, open_file, link_to_theirs, pipe_file };
const char *const kKindNames[] = {"a directory", "a file anyone may write", "a link", "a pipe"};

struct SharedTmp : ::testing::Test {
    test_device dev{kDevice};
    std::string shared;
    uid_t nobody = 0, other = 0;
    gid_t nobody_group = 0, other_group = 0;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: this test runs the handler as nobody beside another "
                            "user in a shared tmp dir, and only root can switch users";
        // getpwnam's record is overwritten by the next call.
        const passwd *n = getpwnam("nobody");
        if (!n) GTEST_SKIP() << "the user nobody is needed";
        nobody = n->pw_uid;
        nobody_group = n->pw_gid;
        const passwd *d = getpwnam("daemon");
        if (!d) GTEST_SKIP() << "the user daemon is needed";
        other = d->pw_uid;
        other_group = d->pw_gid;
        // nobody owns the device file and its journal beside it; the tmp
        // dir is everyone's, as /tmp is.
        ASSERT_EQ(chown(dev.tmp().c_str(), nobody, nobody_group), 0);
        ASSERT_EQ(chmod(dev.tmp().c_str(), 0755), 0);
        ASSERT_EQ(chown(dev.path("zezez-device.json").c_str(), nobody, nobody_group), 0);
        shared = dev.path("shared");
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        dev.write_web("index.html", "start page\n");
        dev.write_web("templates/login_template_pc", "login page\n");
        dev.run_as(nobody, nobody_group);
    }

    std::string at(const std::string &name) const { return shared + "/" + name; }

    // Empties the shared dir, the store aside unless told.
    void clear_shared(bool store_too) const {
        for (const std::string &name : names_in(shared))
            if (store_too || name != "check_session.json")
                if (unlink(at(name).c_str()) != 0) rmdir(at(name).c_str());
    }

    // The store as the handler would have made it: nobody's, private.
    void write_store(const std::string &content) const {
        write_file(at("check_session.json"), content);
        ASSERT_EQ(chown(at("check_session.json").c_str(), nobody, nobody_group), 0);
        ASSERT_EQ(chmod(at("check_session.json").c_str(), 0600), 0);
    }

    // Puts a thing of kind under name as the other user.
    void plant(const std::string &name, plant_kind kind) const {
        const std::string path = at(name), theirs = at("theirs");
        ASSERT_TRUE(as_user(other, other_group, [&] {
            auto put_file = [](const std::string &p, mode_t mode) {
                int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
                bool ok = fd >= 0 && write(fd, kTheirs, strlen(kTheirs)) ==
                                         static_cast<ssize_t>(strlen(kTheirs));
                return fchmod(fd, mode) == 0 && close(fd) == 0 && ok;
            };
            switch (kind) {
            case directory:
                return mkdir(path.c_str(), 0777) == 0 && chmod(path.c_str(), 0777) == 0;
            case open_file:
                return put_file(path, 0666);
            case link_to_theirs:
                return (access(theirs.c_str(), F_OK) == 0 || put_file(theirs, 0666)) &&
                       symlink(theirs.c_str(), path.c_str()) == 0;
            case pipe_file:
                return mkfifo(path.c_str(), 0666) == 0 && chmod(path.c_str(), 0666) == 0;
            }
            return false;
        })) << name;
    }

    cgi_env env(const std::string &query) const {
        cgi_env e = get_env(query, "10.0.0.1");
        e["ZEZEZ_TMPDIR"] = shared;
        return e;
    }
    // A POST of body, as the pages send logins and logouts.
    cgi_env form(const std::string &body) const {
        cgi_env e = post_env(body, "10.0.0.1");
        e["ZEZEZ_TMPDIR"] = shared;
        return e;
    }
    cgi_env admin_poll() const {
        cgi_env e = env("session_num=adm&v2=y&rq=1&res_config_id0=130&res_config_action0=1"
                        "&res_struct_size0=1&res_json0=1" +
                        kToken);
        e["X_CSRF_TOKEN"] = "qolvi";
        return e;
    }
};

// The store's replacement is written under another name: logins, page views
// and logouts go on as before.
TEST_F(SharedTmp, ReplacementNameTakenByAnotherUser) {
    for (plant_kind kind : {directory, open_file, link_to_theirs, pipe_file}) {
        SCOPED_TRACE(kKindNames[kind]);
        unlink(at("check_session.json").c_str());
        plant("check_session.json.tmp", kind);
        const std::string before = planted_state(at("check_session.json.tmp"));

        const std::string credentials = "update_login=admin&update_password=right";
        cgi_result login = dev.run(form(credentials), credentials);
        EXPECT_EQ(login.body, "start page\n");
        const std::string sid = cookie_of(login, "session_num");
        cgi_result view = dev.run(env("session_num=" + sid));
        EXPECT_EQ(view.body, "start page\n");
        int token = 0;
        for (char c : sid) token += c;
        const std::string out =
            "session_num=" + sid + "&v2_action=logout&tokenget=" + std::to_string(token);
        cgi_result logout = dev.run(form(out), out);
        EXPECT_EQ(logout.body, "login page\n");

        struct stat st;
        ASSERT_EQ(lstat(at("check_session.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(planted_state(at("check_session.json.tmp")), before);
        if (kind == link_to_theirs) {
            EXPECT_EQ(read_file(at("theirs")), kTheirs);
        }
        // Nothing of ours is left beside the store under a fresh name.
        std::vector<std::string> expected = {"check_session.json", "check_session.json.login",
                                             "check_session.json.tmp"};
        if (kind == link_to_theirs) expected.push_back("theirs");
        EXPECT_EQ(names_in(shared), expected);
        clear_shared(true);
    }
}

// Another user's store is neither read nor written: every request ends
// without a reply, at once, and the log says why.
TEST_F(SharedTmp, StoreOfAnotherUserIsNeverUsed) {
    for (plant_kind kind : {directory, open_file, link_to_theirs, pipe_file}) {
        SCOPED_TRACE(kKindNames[kind]);
        plant("check_session.json", kind);
        if (kind == open_file) {
            // A store that would do: it gets no session of ours.
            as_user(other, other_group, [&] {
                write_file(at("check_session.json"), admin_store());
                return true;
            });
        }
        const std::string before = planted_state(at("check_session.json"));
        for (const char *query :
             {"", "session_num=s1", "session_num=s1&update_login=admin&update_password=right"}) {
            SCOPED_TRACE(query);
            auto start = std::chrono::steady_clock::now();
            cgi_result r = dev.run(env(query));
            EXPECT_LT(seconds_since(start), 5.0);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.raw, "");
            EXPECT_NE(r.err.find("check_session.json: not a file of the handler's own"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_EQ(planted_state(at("check_session.json")), before);
        if (kind == link_to_theirs) {
            EXPECT_EQ(read_file(at("theirs")), kTheirs);
        }
        clear_shared(true);
    }
}

// A store of the handler's own that others may write is no better: anyone
// could have put sessions into it.
TEST_F(SharedTmp, StoreOthersMayWriteIsNeverUsed) {
    write_store(admin_store());
    ASSERT_EQ(chmod(at("check_session.json").c_str(), 0622), 0);
    const std::string before = planted_state(at("check_session.json"));
    cgi_result r = dev.run(env("session_num=adm"));
    EXPECT_EQ(r.raw, "");
    EXPECT_NE(r.err.find("not a file of the handler's own"), std::string::npos) << r.err;
    EXPECT_EQ(planted_state(at("check_session.json")), before);
}

// A login file of another user, locked for good: requests with credentials
// end at once without a reply; every other request is answered.
TEST_F(SharedTmp, LoginFileOfAnotherUser) {
    lock_holder held(at("check_session.json.login"), other, other_group, 0666);
    ASSERT_TRUE(held.holds());
    auto start = std::chrono::steady_clock::now();
    const std::string credentials = "update_login=admin&update_password=right";
    cgi_result login = dev.run(form(credentials), credentials);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(login.raw, "");
    EXPECT_NE(login.err.find("check_session.json.login: not a file of the handler's own"),
              std::string::npos)
        << login.err;
    EXPECT_EQ(dev.run(env("session_num=s1")).body, "login page\n");
    EXPECT_EQ(read_file(at("check_session.json.login")), "");
}

// Locks of our own files held longer than the limit, as by a handler that
// is stuck: the requests that wait end after 10 s without a reply, the
// store untouched, and the log says so.
TEST_F(SharedTmp, NoLockIsWaitedOnBeyondTheLimit) {
    write_store(admin_store());
    const std::string store = read_file(at("check_session.json"));
    lock_holder turn(at("check_session.json.login"), nobody, nobody_group, 0600);
    ASSERT_TRUE(turn.holds());
    const std::string credentials = "session_num=adm&update_login=admin&update_password=other";
    pid_t login = dev.start(form(credentials), credentials);
    cgi_result r;
    {
        lock_holder held(at("check_session.json"), nobody, nobody_group, 0600);
        ASSERT_TRUE(held.holds());
        auto start = std::chrono::steady_clock::now();
        pid_t visit = dev.start(env("session_num=adm"), "");
        r = dev.finish(visit);
        double waited = seconds_since(start);
        EXPECT_GE(waited, 9.5);
        EXPECT_LT(waited, 25.0);
    }
    cgi_result l = dev.finish(login);
    for (const cgi_result *c : {&r, &l}) {
        EXPECT_EQ(c->status, 0);
        EXPECT_EQ(c->raw, "");
        EXPECT_NE(c->err.find("lock held by another process for 10 s"), std::string::npos)
            << c->err;
    }
    EXPECT_NE(l.err.find("check_session.json.login:"), std::string::npos) << l.err;
    EXPECT_NE(r.err.find("check_session.json:"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(at("check_session.json")), store);
}

// The exported log goes only into a new file of our own: another user's
// file under its name (which the user could read) gets nothing and is
// never sent as the log; a pipe holds nothing up.
TEST_F(SharedTmp, ExportedLogNeverReachesAnotherUsersFile) {
    for (plant_kind kind : {open_file, link_to_theirs, pipe_file}) {
        SCOPED_TRACE(kKindNames[kind]);
        write_store(admin_store());
        plant("syslog.txt", kind);
        const std::string before = planted_state(at("syslog.txt"));
        auto start = std::chrono::steady_clock::now();
        cgi_result poll = dev.run(admin_poll());
        EXPECT_LT(seconds_since(start), 5.0);
        EXPECT_EQ(poll.status, 0);
        EXPECT_NE(poll.body.find("OUR LOG LINE"), std::string::npos) << poll.body;
        EXPECT_EQ(planted_state(at("syslog.txt")), before);
        if (kind == link_to_theirs) {
            EXPECT_EQ(read_file(at("theirs")), kTheirs);
        }
        cgi_result exported = dev.run(env("session_num=adm&v2_action=exportlog" + kToken));
        EXPECT_EQ(exported.body, "start page\n"); // no log of ours: the page instead
        EXPECT_EQ(exported.raw.find("attachment"), std::string::npos);
        clear_shared(false);
    }
    // Without them the log is written and sent.
    EXPECT_EQ(dev.run(admin_poll()).status, 0);
    EXPECT_EQ(dev.run(env("session_num=adm&v2_action=exportlog" + kToken)).body, "OUR LOG LINE");
}

// A backup is sent only from a file of the handler's user or root, who lay
// them out; another user's is neither sent nor removed.
TEST_F(SharedTmp, BackupOfAnotherUserIsNotSent) {
    write_store(admin_store());
    plant("config.xml", open_file);
    const std::string query = "session_num=adm&v2_action=givemeconfig" + kToken;
    for (int i = 0; i < 2; i++) {
        cgi_result r = dev.run(env(query));
        EXPECT_EQ(r.raw, "");
    }
    EXPECT_EQ(read_file(at("config.xml")), kTheirs);

    // Root's archive beside it goes out.
    write_file(at("config_backup.tar.gz"), "the device's backup");
    cgi_result r = dev.run(env(query));
    EXPECT_EQ(r.body, "the device's backup");
    EXPECT_EQ(read_file(at("config.xml")), kTheirs);
}

} // namespace
