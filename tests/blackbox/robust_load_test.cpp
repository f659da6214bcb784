// Hundreds of requests from many clients at once: guessers with wrong
// passwords from several addresses (one address with two sessions at once),
// two administrators who log in and poll the status API, and a client that opens
// a new session with every request, which keeps the store's housekeeping
// pruning. Each client sends its own requests one after another, so that what
// its requests must leave in the store follows from the rules alone.
//
// The mix stays below the limits that reset the store or prune failed
// sessions (14 sessions, 10 addresses, 7 failed sessions) and within the
// guessing budget of all addresses (10 failures): the guessers' and
// administrators' records are then never dropped, and their failure counts
// and bans must come out exactly. The administrators log in before the load,
// the guessers take their session numbers before it, as a browser would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/harness.h"

namespace {

const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "right"}]})";
constexpr int kBanAfter = 5; // the failure that finds 4 counted sets the ban

int token_of(const std::string &session) {
    int sum = 0;
    for (char c : session) sum += static_cast<signed char>(c);
    return sum;
}

struct guesser {
    std::string address, session; // the session is the one the handler issues
    int wrong;                    // requests with a new wrong password, first in the sequence
};

struct load {
    const test_device &dev;
    std::atomic<int> in_flight{0}, most_in_flight{0}, requests{0};
    std::mutex lock;
    std::vector<std::string> failures; // what went wrong, per request
    int ban_pages = 0;

    explicit load(const test_device &d) : dev(d) {}

    cgi_result run(const cgi_env &env, const std::string &what, const std::string &body = "") {
        int now = ++in_flight;
        for (int seen = most_in_flight;
             now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {}
        cgi_result r = dev.run(env, body);
        --in_flight;
        ++requests;
        std::lock_guard<std::mutex> g(lock);
        if (r.status != 0 || r.raw.find("CGI exited") != std::string::npos ||
            r.raw.find("signum") != std::string::npos)
            failures.push_back(what + ": status " + std::to_string(r.status) + " [" + r.raw + "]");
        if (r.body.find("banned for") != std::string::npos) ban_pages++;
        return r;
    }
};

// The password of a guesser's request i. The first one is sent before the
// session has a number.
std::string password_of(const guesser &g, int i) {
    return i == 0 ? "first" : g.session + "-" + std::to_string(i);
}

// A new wrong password with each of the first `wrong` requests, then login
// state polls of the same session that submit nothing. The first request was
// made before the load.
void guess(load &l, const guesser &g, int requests) {
    for (int i = 1; i < requests; i++) {
        const std::string what = g.session + " #" + std::to_string(i);
        if (i < g.wrong) {
            std::string body = "session_num=" + g.session +
                               "&update_login=admin&update_password=" + password_of(g, i);
            l.run(post_env(body, g.address), what, body);
        } else {
            l.run(get_env("session_num=" + g.session + "&check_auth=y", g.address), what);
        }
    }
}

// A guesser's first wrong password, which also gives it its session number.
std::string first_guess(const test_device &dev, const guesser &g) {
    return post_login(dev, g.address, password_of(g, 0));
}

// Polls the status API of a session logged in before.
void administer(load &l, const std::string &session, const std::string &address, int polls) {
    for (int i = 0; i < polls; i++) {
        cgi_env env = get_env("session_num=" + session +
                                  "&v2=y&rq=1&res_config_id0=5&res_config_action0=1"
                                  "&res_struct_size0=1&tokenget=" +
                                  std::to_string(token_of(session)),
                              address);
        env["X_CSRF_TOKEN"] = "qolvi"; // the value of the default build
        env["HTTP_COOKIE"] = "session_num=" + session;
        // An administrator whose session survived gets the status object.
        cgi_result r = l.run(env, "poll " + session);
        if (r.body.find("\"auth\": true") == std::string::npos) {
            std::lock_guard<std::mutex> g(l.lock);
            l.failures.push_back("poll " + session + " not answered: [" + r.raw + "]");
        }
    }
}

void open_sessions(load &l, const std::string &address, int requests) {
    for (int i = 0; i < requests; i++) {
        cgi_env env = get_env("", address);
        env["HTTP_COOKIE"] = ""; // present: no service session, a new number each time
        l.run(env, "new session " + std::to_string(i));
    }
}

json_t *member(json_t *obj, const char *a, const char *b = nullptr) {
    json_t *v = json_object_get(obj, a);
    return b ? json_object_get(v, b) : v;
}

long long integer(json_t *obj, const char *key) {
    return json_integer_value(json_object_get(obj, key));
}

TEST(RobustLoad, ManyClientsAtOnceLoseNothing) {
    test_device dev(kDevice);
    dev.write_web("templates/login_ban_pc", "banned for @PARAMS:WAIT_TIME@ seconds\n");
    dev.write_web("templates/login_template_pc", "login\n");
    dev.write_web("index.html", "start\n");

    constexpr int kGuesses = 30, kPolls = 70, kNewSessions = 70;
    // One session per address, except 10.1.0.5, which guesses from two: 10
    // failures in all, one address banned.
    std::vector<guesser> guessers = {
        {"10.1.0.1", "", 1}, {"10.1.0.2", "", 1}, {"10.1.0.3", "", 5},
        {"10.1.0.5", "", 2}, {"10.1.0.5", "", 1},
    };
    for (guesser &g : guessers) ASSERT_FALSE((g.session = first_guess(dev, g)).empty());
    const std::string adm = post_login(dev, "10.2.0.1"), adm2 = post_login(dev, "10.2.0.1");
    ASSERT_FALSE(adm.empty() || adm2.empty());
    load l(dev);
    long long started = time(nullptr);
    std::vector<std::thread> clients;
    for (const guesser &g : guessers) clients.emplace_back(guess, std::ref(l), g, kGuesses);
    clients.emplace_back(administer, std::ref(l), adm, "10.2.0.1", kPolls);
    clients.emplace_back(administer, std::ref(l), adm2, "10.2.0.1", kPolls);
    clients.emplace_back(open_sessions, std::ref(l), "10.3.0.1", kNewSessions);
    for (std::thread &t : clients) t.join();
    long long finished = time(nullptr);

    // One last request recounts the store as it now stands.
    ASSERT_EQ(dev.run(get_env("session_num=" + adm, "10.2.0.1")).status, 0);

    for (const std::string &f : l.failures) ADD_FAILURE() << f;
    int total = l.requests + 1;
    EXPECT_EQ(total,
              static_cast<int>(guessers.size()) * (kGuesses - 1) + 2 * kPolls + kNewSessions + 1);
    EXPECT_GE(l.most_in_flight, 8) << "the clients never ran 8 handlers at once";
    printf("[ load     ] %d requests, up to %d handlers at once\n", total, l.most_in_flight.load());

    json_holder root = dev.store_json();
    ASSERT_TRUE(json_is_object(root.get())) << dev.store();
    json_t *sessions = member(root.get(), "auth_session");
    json_t *addresses = member(root.get(), "ip_session");

    // Exactly the counted failures, and a ban wherever a fifth was counted.
    std::map<std::string, int> wrong_per_address;
    for (const guesser &g : guessers) wrong_per_address[g.address] += g.wrong;
    int banned_sequences = 0;
    for (const auto &[address, wrong] : wrong_per_address) {
        SCOPED_TRACE(address);
        json_t *a = member(addresses, address.c_str());
        ASSERT_TRUE(json_is_object(a));
        EXPECT_EQ(integer(a, "fails"), std::min(wrong, kBanAfter));
        if (wrong >= kBanAfter) {
            EXPECT_EQ(integer(a, "is_ban"), 1);
            EXPECT_GE(integer(a, "ban_time"), started);
            EXPECT_LE(integer(a, "ban_time"), finished);
        } else {
            EXPECT_EQ(member(a, "is_ban"), nullptr);
        }
    }
    for (const guesser &g : guessers) {
        SCOPED_TRACE(g.session);
        json_t *s = member(sessions, g.session.c_str());
        ASSERT_TRUE(json_is_object(s)) << "a failed session was dropped";
        EXPECT_EQ(integer(s, "privilege"), 255);
        EXPECT_STREQ(json_string_value(member(s, "ip_address")), g.address.c_str());
        if (wrong_per_address[g.address] != g.wrong) continue; // two sessions at one address
        // The last password it could submit before the ban turned it away.
        EXPECT_EQ(json_string_value(member(s, "password")),
                  password_of(g, std::min(g.wrong, kBanAfter) - 1));
        if (g.wrong >= kBanAfter) banned_sequences++;
    }
    // A guesser alone at its address is turned away after its fifth failure.
    EXPECT_GE(l.ban_pages, banned_sequences * (kGuesses - kBanAfter));
    for (const char *quiet : {"10.2.0.1", "10.3.0.1"}) {
        SCOPED_TRACE(quiet);
        EXPECT_EQ(integer(member(addresses, quiet), "fails"), 0);
        EXPECT_EQ(member(addresses, quiet, "is_ban"), nullptr);
    }

    // Administrators stay; the many new sessions were pruned as they came.
    int admins = 0, users = 0, failed = 0;
    const char *key;
    json_t *record;
    json_object_foreach(sessions, key, record) {
        long long p = integer(record, "privilege");
        admins += p == 10;
        users += p == 0;
        failed += p == 255;
    }
    EXPECT_EQ(admins, 2);
    EXPECT_EQ(integer(member(sessions, adm.c_str()), "privilege"), 10);
    EXPECT_LE(users, 5);
    EXPECT_EQ(failed, static_cast<int>(guessers.size()));
    EXPECT_EQ(integer(root.get(), "privelege_admin_ins"), admins);
    EXPECT_EQ(integer(root.get(), "privelege_user_ins"), users);
    EXPECT_EQ(integer(root.get(), "privelege_not_auth_ins"), failed);
    EXPECT_EQ(integer(root.get(), "all_auth_session_ins"),
              static_cast<long long>(json_object_size(sessions)));
    EXPECT_EQ(integer(root.get(), "ip_session_ins"),
              static_cast<long long>(json_object_size(addresses)));
}

} // namespace
