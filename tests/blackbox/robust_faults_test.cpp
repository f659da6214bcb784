// Faults from outside: handlers stopped in the middle of an upload, a tmp
// file system that is full, and links planted where the handler writes.
// After each the store is whole (old or new content), a file the links point
// at is untouched, and nothing half-written is left in the tmp dir.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}]})";
const char kSentinel[] = "sentinel: must never change\n";

// A store in which "adm" is a logged-in administrator.
std::string admin_store() {
    struct sysinfo si;
    sysinfo(&si);
    return R"({"time_create_sec": ")" + std::to_string(si.uptime) +
           R"(", "auth_session": {"adm": {"login": "admin", "password": "right",)"
           R"( "ip_address": "10.0.0.1", "privilege": 10}}, "ip_session": {}})";
}

cgi_env upload_env(const std::string &body, const std::string &tmp = "") {
    cgi_env env = get_env("", "10.0.0.1");
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = mp::kType;
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    env["HTTP_COOKIE"] = "session_num=adm";
    if (!tmp.empty()) env["ZEZEZ_TMPDIR"] = tmp;
    return env;
}

// The names in a dir, "." and ".." aside.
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

::testing::AssertionResult whole_store(const std::string &text) {
    json_holder root(json_loads(text.c_str(), 0, nullptr));
    if (json_is_object(root.get()) && json_is_object(json_object_get(root.get(), "auth_session")) &&
        json_is_object(json_object_get(root.get(), "ip_session")))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "store: [" << text << "]";
}

// Uploads stopped at random moments, from the first byte read to the reply:
// whatever SIGTERM interrupts, no upload stays behind in the tmp dir, and the
// store stays whole. The files the system keeps are the only ones left. A
// handler killed outright cannot clean up: what it leaves keeps its name
// taken, since an upload never opens a file that is already there.
TEST(RobustFaults, StoppedUploadsLeaveNothingBehind) {
    constexpr int kPerSignal = 200;
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                        "procedures": {"11": 20}})");
    dev.write_store(admin_store());
    const std::string data = mp::pattern(1024 * 1024);
    // Each request its own name, so that one killed outright does not stop
    // the next from creating its file.
    auto body_named = [&](int i) {
        return mp::upload("config", "\"settings-" + std::to_string(i) + ".bin\"", data);
    };

    // The quickest of three: a run slowed by other tests beside this one
    // would send every signal after the request has ended.
    long per_request = LONG_MAX;
    for (int i = 0; i < 3; i++) {
        const std::string body = body_named(i);
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(dev.run(upload_env(body), body).body, "<html><body>20</body></html>");
        per_request =
            std::min<long>(per_request, std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count());
    }
    const std::vector<std::string> system_files = names_in(dev.tmp());
    std::mt19937 rng(4242);
    // The harness polls for the end of a request every few milliseconds, so a
    // request takes less than it measures.
    std::uniform_int_distribution<long> delay(0, per_request / 3);

    // SIGTERM first: every file left afterwards is one that SIGKILL left.
    int stopped[2] = {0, 0};
    for (int i = 0; i < 2 * kPerSignal; i++) {
        int sig = i < kPerSignal ? SIGTERM : SIGKILL;
        const std::string body = body_named(i);
        pid_t pid = dev.start(upload_env(body), body);
        usleep(static_cast<useconds_t>(delay(rng)));
        kill(pid, sig);
        cgi_result r = dev.finish(pid);
        // Before the handler is installed, SIGTERM ends the process as SIGKILL does.
        if (r.status == 128 + sig || r.raw.find("SIGTERM") != std::string::npos)
            stopped[sig == SIGKILL]++;
        SCOPED_TRACE("request " + std::to_string(i) + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
        ASSERT_TRUE(whole_store(dev.store()));
        if (sig == SIGTERM) {
            ASSERT_EQ(names_in(dev.tmp()), system_files);
        }
    }
    // What SIGKILL left is never reopened: an upload of that name fails and
    // leaves it as it was. Another name is still applied, and taken away.
    std::vector<std::string> left;
    for (const std::string &name : names_in(dev.tmp()))
        if (std::find(system_files.begin(), system_files.end(), name) == system_files.end())
            left.push_back(name);
    for (const std::string &name : left) {
        SCOPED_TRACE(name);
        const std::string before = dev.read_tmp(name);
        const std::string body = mp::upload("config", "\"" + name + "\"", data);
        EXPECT_EQ(dev.run(upload_env(body), body).body.find("<html><body>"), std::string::npos);
        EXPECT_EQ(dev.read_tmp(name), before);
    }
    const std::string fresh = body_named(2 * kPerSignal);
    ASSERT_EQ(dev.run(upload_env(fresh), fresh).body, "<html><body>20</body></html>");
    std::vector<std::string> expected = system_files;
    expected.insert(expected.end(), left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dev.tmp()), expected);
    EXPECT_GT(stopped[0], kPerSignal / 3) << "SIGTERM came too late to test anything";
    EXPECT_GT(stopped[1], kPerSignal / 3) << "SIGKILL came too late to test anything";
    printf("[ faults   ] uploads stopped: %d by SIGTERM, %d by SIGKILL, %zu left by SIGKILL\n",
           stopped[0], stopped[1], left.size());
}

// A private mount namespace in which this test may mount; false where the
// system allows none (not root, no unprivileged user namespaces).
bool private_mounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The tmp dir on a small file system that fills up: every request still ends
// cleanly, the store keeps its last whole content, no partial store or upload
// stays, and once there is room again requests change the store as before.
TEST(RobustFaults, FullTmpFileSystem) {
    test_device dev(kDevice);
    const std::string small = dev.path("small");
    mkdir(small.c_str(), 0700);
    if (!private_mounts() || mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root, or unprivileged user "
                        "namespaces): the full file system is not tested";
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{small};

    auto env = [&](const std::string &query) {
        cgi_env e = get_env(query, "10.0.0.2");
        e["ZEZEZ_TMPDIR"] = small;
        return e;
    };
    auto form = [&](const std::string &body) {
        cgi_env e = post_env(body, "10.0.0.2");
        e["ZEZEZ_TMPDIR"] = small;
        return e;
    };
    const std::string right = "update_login=admin&update_password=right";
    const std::string wrong = "update_login=admin&update_password=wrong";
    ASSERT_EQ(dev.run(form(right), right).status, 0);
    const std::string before = read_file(small + "/check_session.json");
    ASSERT_TRUE(whole_store(before));

    // Fill every block that is left.
    {
        int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {}
        std::string byte = "f";
        while (write(fd, byte.data(), 1) > 0) {}
        close(fd);
    }
    const std::vector<std::string> full = names_in(small);
    const std::string body = mp::upload("config", "\"settings.bin\"", mp::pattern(16 * 1024));
    struct Case {
        const char *what;
        cgi_env env;
        std::string body;
    } cases[] = {
        {"new session", env(""), ""},
        {"wrong password", form(wrong), wrong},
        {"login", form(right), right},
        {"upload", upload_env(body, small), body},
    };
    cases[0].env["HTTP_COOKIE"] = "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        cgi_result r = dev.run(c.env, c.body);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.raw.find("CGI exited"), std::string::npos) << r.raw;
        EXPECT_EQ(read_file(small + "/check_session.json"), before);
        EXPECT_EQ(names_in(small), full);
    }

    unlink((small + "/filler").c_str());
    ASSERT_EQ(dev.run(form(wrong), wrong).status, 0);
    json_holder root(json_loads(read_file(small + "/check_session.json").c_str(), 0, nullptr));
    EXPECT_EQ(json_integer_value(json_object_get(
                  json_object_get(json_object_get(root.get(), "ip_session"), "10.0.0.2"), "fails")),
              1);
}

// Links planted at every name the handler writes under the tmp dir, all
// pointing at one file outside it. None is followed: the file stays as it
// was, and the link at the store's replacement name does not stop the store
// from being written.
TEST(RobustFaults, PlantedLinksAreNeverFollowed) {
    test_device dev(R"({"accounts": [{"login": "admin", "password": "right"}],
                        "procedures": {"11": 20},
                        "messages": {"130": {"status": 20, "data": "{\"list\": \"log line\"}"}}})");
    const std::string sentinel = dev.path("sentinel");
    write_file(sentinel, kSentinel);
    auto plant = [&](const std::string &name) {
        unlink(dev.path(name).c_str());
        ASSERT_EQ(symlink(sentinel.c_str(), dev.path(name).c_str()), 0);
    };
    auto is_link = [&](const std::string &name) {
        struct stat st;
        return lstat(dev.path(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    };

    // The store itself: the request cannot use it and ends without a reply.
    plant("check_session.json");
    const std::string right = "session_num=adm&update_login=admin&update_password=right";
    cgi_result r = dev.run(post_env(right), right);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.raw, "");
    EXPECT_TRUE(is_link("check_session.json"));
    EXPECT_EQ(read_file(sentinel), kSentinel);

    // Its replacement name, an upload's name and the log's: the store is
    // written, the upload and the log are not.
    unlink(dev.path("check_session.json").c_str());
    dev.write_store(admin_store());
    for (const char *name : {"check_session.json.tmp", "settings.bin", "syslog.txt"}) plant(name);
    const std::string body = mp::upload("config", "\"settings.bin\"", "new settings");
    r = dev.run(upload_env(body), body);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.body.find("<html><body>"), std::string::npos) << "the upload was applied";
    // Reading the log (object 130) through the status API saves it.
    cgi_env poll = get_env(
        "session_num=adm&v2=y&rq=1&res_config_id0=130&res_config_action0=1&res_struct_size0=1"
        "&res_json0=1"
        "&tokenget=" +
            std::to_string('a' + 'd' + 'm'),
        "10.0.0.1");
    poll["X_CSRF_TOKEN"] = "qolvi"; // the value of the default build
    EXPECT_EQ(dev.run(poll).status, 0);
    const std::string other = "session_num=adm&update_login=admin&update_password=other";
    ASSERT_EQ(dev.run(post_env(other, "10.0.0.1"), other).status, 0);

    EXPECT_EQ(read_file(sentinel), kSentinel);
    EXPECT_TRUE(is_link("settings.bin"));
    EXPECT_TRUE(is_link("syslog.txt"));
    EXPECT_FALSE(dev.tmp_exists("check_session.json.tmp"));
    json_holder root = dev.store_json();
    EXPECT_STREQ(
        json_string_value(json_object_get(
            json_object_get(json_object_get(root.get(), "auth_session"), "adm"), "password")),
        "other");

    // Without the links the same requests write both files.
    unlink(dev.path("settings.bin").c_str());
    unlink(dev.path("syslog.txt").c_str());
    dev.write_store(admin_store());
    EXPECT_EQ(dev.run(upload_env(body), body).body, "<html><body>20</body></html>");
    EXPECT_EQ(dev.run(poll).status, 0);
    EXPECT_EQ(dev.read_tmp("syslog.txt"), "log line");
}

// What another program of the device, or anyone who can write the tmp dir,
// leaves under a download's name: a link to a file elsewhere, or a pipe that
// would hold the handler forever. Neither is sent; the name counts as
// missing and stays as it is, and the next download in line still goes out.
TEST(RobustFaults, PlantedDownloadsAreNeverSent) {
    const char kSecret[] = "SECRET: not for the client\n";
    struct Case {
        const char *name;   // what is planted
        const char *action; // v2_action
        const char *also;   // a regular file laid beside it, or null
        const char *sent;   // the attachment that goes out, or null
    };
    const Case cases[] = {
        {"config.xml", "givemeconfig", nullptr, nullptr},
        {"config.xml", "givemeconfig", "config_backup.tar.gz", "config_backup.tar.gz"},
        {"config_backup.tar.gz", "givemeconfig", nullptr, nullptr},
        {"syslog.txt", "exportlog", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        for (bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fifo ? ", a pipe" : ", a link") +
                         (c.also ? std::string(" beside ") + c.also : ""));
            test_device dev(kDevice);
            dev.write_store(admin_store());
            dev.write_web("index.html", "start page\n");
            const std::string secret = dev.path("secret");
            write_file(secret, kSecret);
            if (fifo)
                ASSERT_EQ(mkfifo(dev.path(c.name).c_str(), 0600), 0);
            else
                ASSERT_EQ(symlink(secret.c_str(), dev.path(c.name).c_str()), 0);
            if (c.also) dev.write_tmp(c.also, "the backup");
            cgi_result r = dev.run(get_env(std::string("session_num=adm&v2_action=") + c.action +
                                               "&tokenget=" + std::to_string('a' + 'd' + 'm'),
                                           "10.0.0.1"));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.raw.find("SECRET"), std::string::npos);
            if (c.sent) {
                EXPECT_NE(r.raw.find(std::string(c.sent) + "\""), std::string::npos) << r.raw;
                EXPECT_EQ(r.body, "the backup");
                EXPECT_FALSE(dev.tmp_exists(c.sent));
            } else if (std::string(c.action) == "exportlog") {
                EXPECT_EQ(r.body, "start page\n"); // no log: the page as without the action
            } else {
                EXPECT_EQ(r.raw, "");
            }
            struct stat st;
            EXPECT_TRUE(lstat(dev.path(c.name).c_str(), &st) == 0 &&
                        (fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)))
                << "the planted name was removed";
            EXPECT_EQ(read_file(secret), kSecret);
        }
    }
}

} // namespace
