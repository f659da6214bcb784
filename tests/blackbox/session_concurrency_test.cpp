// Many handler processes meeting in one store, and handlers killed at any
// moment: no update is lost and the store is always whole.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "tests/harness.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}]})";

json_t *get(json_t *obj, const std::string &a, const std::string &b = "") {
    json_t *v = json_object_get(obj, a.c_str());
    return b.empty() ? v : json_object_get(v, b.c_str());
}

// Every process submits a new wrong password in its own session from one
// address. Exactly five failures are counted, the address ends banned, and
// every session record that is still there holds all its request wrote (the
// store's housekeeping may have dropped some records, never half of one).
TEST(SessionConcurrency, ParallelWrongPasswordsLoseNothing) {
    constexpr int kProcesses = 24;
    test_device dev(kDevice);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; i++) {
        const std::string body = "update_login=admin&update_password=wrong" + std::to_string(i);
        pids.push_back(dev.start(post_env(body, "10.0.0.7"), body));
    }
    for (pid_t pid : pids) EXPECT_EQ(dev.finish(pid).status, 0);

    json_holder root = dev.store_json();
    ASSERT_TRUE(json_is_object(root.get())) << dev.store();
    json_t *address = get(root.get(), "ip_session", "10.0.0.7");
    EXPECT_EQ(json_integer_value(json_object_get(address, "fails")), 5);
    EXPECT_EQ(json_integer_value(json_object_get(address, "is_ban")), 1);

    // Each record holds the password of its own request, and only that.
    std::set<std::string> passwords;
    const char *key;
    json_t *record;
    json_object_foreach(get(root.get(), "auth_session"), key, record) {
        SCOPED_TRACE(key);
        const char *password = json_string_value(json_object_get(record, "password"));
        ASSERT_NE(password, nullptr);
        EXPECT_EQ(std::string(password).rfind("wrong", 0), 0u) << password;
        EXPECT_TRUE(passwords.insert(password).second) << password;
        EXPECT_STREQ(json_string_value(json_object_get(record, "ip_address")), "10.0.0.7");
        EXPECT_EQ(json_integer_value(json_object_get(record, "privilege")), 255);
    }
    // Requests turned away by the ban set no identity at all.
    int passed = 0;
    for (const std::string &line : dev.journal())
        if (line.find(R"("op":"set_auth_data","args":["anonymous"])") != std::string::npos)
            passed++;
    EXPECT_GE(passed, 5);
}

// The store as a strict reader loads it, with the members every request needs.
::testing::AssertionResult store_is_whole(const test_device &dev) {
    std::string text = dev.store();
    json_holder root(json_loads(text.c_str(), 0, nullptr));
    if (!json_is_object(root.get()) || !json_is_object(get(root.get(), "auth_session")) ||
        !json_is_object(get(root.get(), "ip_session")) ||
        !json_is_string(get(root.get(), "time_create_sec")))
        return ::testing::AssertionFailure() << "store: [" << text << "]";
    return ::testing::AssertionSuccess();
}

// Files in the tmp dir that belong to the store, the store itself and the
// file of login turns (it holds nothing and stays) aside.
int store_side_files(const test_device &dev) {
    int n = 0;
    if (DIR *d = opendir(dev.tmp().c_str())) {
        while (dirent *e = readdir(d))
            if (strncmp(e->d_name, "check_session.json.", 19) == 0 &&
                strcmp(e->d_name, "check_session.json.login") != 0)
                n++;
        closedir(d);
    }
    return n;
}

// Handlers killed with SIGKILL or SIGTERM at random moments, several at a
// time: after each round the store loads whole, and no more than the one
// replacement file a killed writer may leave is lying about.
TEST(SessionConcurrency, KilledHandlersLeaveAWholeStore) {
    constexpr int kRounds = 80;
    constexpr int kParallel = 4;
    test_device dev(kDevice);
    std::mt19937 rng(12345);

    // Kill within the time a request takes here (sanitizers and emulators
    // slow it down). The first guess comes from whole runs, which include
    // the harness's own waiting; rounds in which most handlers finished first
    // shorten it, so that the kills keep landing mid-request on any machine.
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; i++)
        dev.run(post_env("update_password=p" + std::to_string(i)),
                "update_password=p" + std::to_string(i));
    long span = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count() /
                5;

    constexpr int kWanted = kRounds * kParallel / 2;
    int killed = 0, round = 0;
    for (; round < kRounds || (killed < kWanted && round < 4 * kRounds); round++) {
        std::uniform_int_distribution<long> delay(0, span + span / 4);
        std::vector<pid_t> pids;
        for (int i = 0; i < kParallel; i++) {
            int n = round * kParallel + i;
            std::string q = "session_num=k" + std::to_string(n % 17) +
                            "&update_login=admin&update_password=" +
                            (n % 5 == 0 ? std::string("right") : "w" + std::to_string(n));
            pids.push_back(dev.start(post_env(q, "10.0.1." + std::to_string(n % 13)), q));
        }
        for (pid_t pid : pids) {
            usleep(static_cast<useconds_t>(delay(rng) / kParallel));
            kill(pid, rng() % 2 ? SIGKILL : SIGTERM);
        }
        int killed_now = 0;
        for (pid_t pid : pids) {
            cgi_result r = dev.finish(pid);
            if (r.status == 128 + SIGKILL || r.raw.find("SIGTERM") != std::string::npos)
                killed_now++;
        }
        killed += killed_now;
        if (killed_now < kParallel / 2 && span > 100) span = span * 3 / 4;
        ASSERT_TRUE(store_is_whole(dev)) << "round " << round;
        ASSERT_LE(store_side_files(dev), 1) << "round " << round;
        // A spent guessing budget would turn every later guess away at once,
        // before the store work that the kills are to interrupt.
        json_holder root = dev.store_json();
        if (json_object_del(root.get(), "guess_window") == 0) {
            char *text = json_dumps(root.get(), JSON_INDENT(1));
            dev.write_store(text);
            free(text);
        }
    }
    EXPECT_GE(killed, kWanted) << "the kills came too late to test anything (" << round
                               << " rounds)";

    // The next writer takes away what a killed one left half-written.
    EXPECT_EQ(dev.run(post_env("update_password=p", "10.0.1.99"), "update_password=p").status, 0);
    EXPECT_TRUE(store_is_whole(dev));
    EXPECT_EQ(store_side_files(dev), 0);
}

} // namespace
