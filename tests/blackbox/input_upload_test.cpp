// Multipart uploads through the built handler: what reaches the daemon, what
// lands under the tmp dir, and who may apply an upload.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include <string>
#include <vector>

#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

// Both session keys appear in the store built by store() and in cookies or form fields. Only
// kAdminSid has a login, a password, an address and privilege 10; kUserSid has privilege 0 and
// nothing else.
const char kAdminSid[] = "ADMINSESSION001";
const char kUserSid[] = "USERSESSION0001";
// Requests come from this address. It equals the administrator session's ip_address in store() and
// is the key that banned_client() bans.
const char kClient[] = "192.168.0.100";
// This device has one account and no "procedures" table, unlike the devices built inline, which
// set the answer of procedure 11.
const char kDevice[] = R"({"accounts": [{"login": "admin", "password": "s3cret"}]})";

// A store in which kAdminSid is a logged-in administrator and kUserSid a
// session that never logged in; ip_session as given.
std::string store(const std::string &ip_session = "{}") {
    // time_create_sec is the current uptime in seconds, written as a JSON string, so the store's
    // creation time is the present moment on the uptime clock.
    struct sysinfo si;
    sysinfo(&si);
    return R"({"time_create_sec": ")" + std::to_string(si.uptime) + R"(", "auth_session": {")" +
           kAdminSid +
           R"(": {"login": "admin", "password": "s3cret", "ip_address": "192.168.0.100",
                 "privilege": 10},
             ")" +
           kUserSid + R"(": {"privilege": 0}}, "ip_session": )" + ip_session + "}";
}

// Gives an ip_session object for store() in which kClient has 5 fails, is_ban set and ban_time at
// the current wall-clock second, so the ban starts now.
std::string banned_client() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    return std::string(R"({")") + kClient + R"(": {"fails": 5, "is_ban": 1, "ban_time": )" +
           std::to_string(now.tv_sec) + "}}";
}

// CONTENT_LENGTH is the body's byte count. An empty cookie leaves HTTP_COOKIE unset rather than
// empty. A test that wants a mismatched length overwrites CONTENT_LENGTH afterwards.
cgi_env multipart_env(const std::string &body, const std::string &cookie = "") {
    cgi_env env = get_env("", kClient);
    env["REQUEST_METHOD"] = "POST";
    env["CONTENT_TYPE"] = mp::kType;
    env["CONTENT_LENGTH"] = std::to_string(body.size());
    if (!cookie.empty()) env["HTTP_COOKIE"] = cookie;
    return env;
}

std::string admin_cookie() {
    return std::string("session_num=") + kAdminSid;
}

// The journal's CallRPC calls of one procedure, as their compact args.
std::vector<std::string> calls_of(const test_device &dev, int proc) {
    std::vector<std::string> out;
    for (const std::string &line : dev.journal()) {
        // Each journal line is one JSON object. Lines whose op is not CallRPC, or whose first
        // argument is not proc, are skipped, and the rest keep journal order so they can be
        // compared with an ordered expectation.
        json_holder j(json_loads(line.c_str(), 0, nullptr));
        const char *op = json_string_value(json_object_get(j.get(), "op"));
        json_t *args = json_object_get(j.get(), "args");
        if (!op || std::string(op) != "CallRPC" ||
            json_integer_value(json_array_get(args, 0)) != proc)
            continue;
        // JSON_COMPACT writes no spaces, so the text matches literals such as the ones chunk_call
        // builds. jansson allocates the returned buffer, so it is freed once copied.
        char *text = json_dumps(args, JSON_COMPACT);
        out.push_back(text);
        free(text);
    }
    return out;
}

// Builds the compact args of one procedure-13 call: the first_chunk flag, the data_length, then
// length + 8, then 0. For example, first = 1 and length 4096 give
// [13,{"first_chunk":1,"data_length":4096},4104,0].
std::string chunk_call(int first, size_t length) {
    return "[13,{\"first_chunk\":" + std::to_string(first) +
           ",\"data_length\":" + std::to_string(length) + "}," + std::to_string(length + 8) + ",0]";
}

TEST(Upload, AdministratorsFirmwareGoesOutInPageChunks) {
    // Chunks are one memory page long, so the expectation follows the page size of the machine
    // running the test.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const std::string firmware = mp::pattern(10000);
    // The session number comes from a field read before the file part: a CR LF
    // left on it would name no session, and nothing would be streamed.
    const std::string body =
        mp::upload("firmware", "\"fw.bin\"", firmware,
                   mp::field("session_num", kAdminSid) + mp::field("lang", "en"));
    test_device dev(R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                        "procedures": {"11": 0}})");
    dev.write_store(store());
    // No cookie is passed: the only session number is the session_num field placed ahead of the
    // file part.
    cgi_result r = dev.run(multipart_env(body), body);

    std::vector<std::string> expected;
    // With 10000 bytes and 4096-byte pages, sent takes 0, 4096 and 8192, giving lengths 4096, 4096
    // and min(4096, 1808) = 1808. Only the first chunk has first_chunk set to 1.
    for (size_t sent = 0; sent < firmware.size(); sent += page)
        expected.push_back(chunk_call(sent == 0 ? 1 : 0, std::min(page, firmware.size() - sent)));
    // This fixed list checks the loop itself on 4096-byte pages.
    if (page == 4096) { // as on the device
        EXPECT_EQ(expected, (std::vector<std::string>{
                                "[13,{\"first_chunk\":1,\"data_length\":4096},4104,0]",
                                "[13,{\"first_chunk\":0,\"data_length\":4096},4104,0]",
                                "[13,{\"first_chunk\":0,\"data_length\":1808},1816,0]"}));
    }
    EXPECT_EQ(calls_of(dev, 13), expected);
    // The streamed bytes are also kept whole under firmware.bin in the tmp dir.
    EXPECT_EQ(dev.read_tmp("firmware.bin"), firmware);

    // The streamed upload is then applied under its (empty) file's name.
    EXPECT_EQ(calls_of(dev, 11),
              (std::vector<std::string>{"[11,\"" + dev.path("fw.bin") + "\",0,0]"}));
    // The reply body carries procedure 11's answer, which the device was set to give as 0.
    EXPECT_EQ(r.body, "<html><body>0</body></html>");
    // The named file is gone once the upload has been applied.
    EXPECT_FALSE(dev.tmp_exists("fw.bin"));
}

TEST(Upload, RefusedChunks) {
    // The firmware is exactly three pages, so there are three one-page chunks whatever the page
    // size.
    const std::string firmware = mp::pattern(3 * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    const std::string body = mp::upload("firmware", "\"fw.bin\"", firmware);
    struct Case {
        const char *answers; // procedure 13's answers in order
        size_t chunks_sent;
        bool applied;
    };
    const Case cases[] = {
        {"[0]", 1, false},        // the first chunk refused: the upload fails
        {"[20, 0]", 2, false},    // a middle chunk: data left unread, fails
        {"[20, 20, 0]", 3, true}, // the last one: what went before counts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answers);
        // Procedure 13 answers from c.answers in call order. Procedure 11 answers 20, so a reply
        // body of 20 shows that the upload was applied.
        test_device dev(std::string(R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                                        "procedures": {"11": 20, "13": )") +
                        c.answers + "}}");
        dev.write_store(store());
        cgi_result r = dev.run(multipart_env(body, admin_cookie()), body);
        EXPECT_EQ(calls_of(dev, 13).size(), c.chunks_sent);
        EXPECT_EQ(calls_of(dev, 11).size(), c.applied ? 1u : 0u);
        // The body holds 20 exactly when the apply step ran, and in no other case.
        EXPECT_EQ(r.body == "<html><body>20</body></html>", c.applied);
        EXPECT_FALSE(dev.tmp_exists("fw.bin"));
    }
}

TEST(Upload, FirmwareWithoutAnAdministratorNeverReachesTheDaemon) {
    const std::string body = mp::upload("firmware", "\"fw.bin\"", mp::pattern(10000));
    struct Case {
        const char *what;
        std::string cookie;
        std::string ip_session;
    };
    // Each case lacks an administrator in a different way, the last through a ban on an otherwise
    // valid admin session.
    const Case cases[] = {
        {"no session", "", "{}"},
        {"unknown session", "session_num=NOSUCHSESSION00", "{}"},
        {"session not logged in", std::string("session_num=") + kUserSid, "{}"},
        {"administrator's session from a banned address", admin_cookie(), banned_client()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_device dev(kDevice);
        dev.write_store(store(c.ip_session));
        dev.run(multipart_env(body, c.cookie), body);
        // Neither a chunk nor an apply call is made, and neither the streamed file nor the named
        // file appears.
        EXPECT_TRUE(calls_of(dev, 13).empty());
        EXPECT_TRUE(calls_of(dev, 11).empty());
        EXPECT_FALSE(dev.tmp_exists("firmware.bin"));
        EXPECT_FALSE(dev.tmp_exists("fw.bin"));
    }
}

TEST(Upload, AdministratorsFileIsAppliedAndRemoved) {
    const std::string data = mp::pattern(5000);
    // The space, '&' and '%' each become '_', so "my backup&v1%.bin" is stored and applied as
    // my_backup_v1_.bin.
    const std::string body = mp::upload("config", "\"my backup&v1%.bin\"", data);
    test_device dev(R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                        "procedures": {"11": 7}})");
    dev.write_store(store());
    cgi_result r = dev.run(multipart_env(body, admin_cookie()), body);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(calls_of(dev, 11),
              (std::vector<std::string>{"[11,\"" + dev.path("my_backup_v1_.bin") + "\",0,0]"}));
    EXPECT_NE(r.head.find("Content-type: text/html"), std::string::npos);
    // The body echoes procedure 11's answer of 7.
    EXPECT_EQ(r.body, "<html><body>7</body></html>");
    EXPECT_FALSE(dev.tmp_exists("my_backup_v1_.bin"));
    // A config upload is applied directly and never streamed in chunks.
    EXPECT_TRUE(calls_of(dev, 13).empty());
}

TEST(Upload, OthersUploadsAreNotApplied) {
    const std::string body = mp::upload("config", "\"backup.bin\"", mp::pattern(5000));
    // Tries with no cookie, and with the session that never logged in.
    for (const std::string &cookie : {std::string(), std::string("session_num=") + kUserSid}) {
        SCOPED_TRACE(cookie);
        test_device dev(kDevice);
        dev.write_store(store());
        cgi_result r = dev.run(multipart_env(body, cookie), body);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(calls_of(dev, 11).empty());
        // The reply has no apply result at all.
        EXPECT_EQ(r.body.find("<html><body>"), std::string::npos);
        EXPECT_FALSE(dev.tmp_exists("backup.bin"));
    }
}

// What an administrator's form hands the device: a file part only when the
// part has a filename parameter, and only a name of safe bytes in the path.
TEST(Upload, WhatReachesTheDevice) {
    struct Case {
        const char *disposition; // of the last part
        const char *applied;     // the name in the path handed over; null: nothing applied
    };
    // A file part needs filename as a parameter of its own. The same text inside the name's quoted
    // value, or inside another parameter's value, does not count. '$', '(', ')' and ';' each
    // become '_': "a$(id).xml" becomes a__id_.xml.
    const Case cases[] = {
        {"form-data; name=\"config\"; filename=\"x.xml\"", "x.xml"},
        {"form-data; name=\"config filename=x.xml\"", nullptr},
        {"form-data; name=\"config\"; note=\"filename=x.xml\"", nullptr},
        {"form-data; name=\"config\"; filename=\"a$(id).xml\"", "a__id_.xml"},
        {"form-data; name=\"config\"; filename=\"a;reboot;.xml\"", "a_reboot_.xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.disposition);
        test_device dev(R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                            "procedures": {"11": 20}})");
        dev.write_store(store());
        // The part is built by hand so that its Content-Disposition can be anything.
        const std::string body = mp::opening() + "Content-Disposition: " + c.disposition +
                                 "\r\nContent-Type: text/xml\r\n\r\n<config/>" + mp::closing();
        cgi_result r = dev.run(multipart_env(body, admin_cookie()), body);
        if (c.applied) {
            EXPECT_EQ(calls_of(dev, 11),
                      (std::vector<std::string>{"[11,\"" + dev.path(c.applied) + "\",0,0]"}));
            EXPECT_EQ(r.body, "<html><body>20</body></html>");
        } else {
            EXPECT_TRUE(calls_of(dev, 11).empty());
            EXPECT_EQ(r.body.find("<html><body>"), std::string::npos);
        }
    }
}

TEST(Upload, ReservedNamesAreNeverStored) {
    const std::string data = mp::pattern(6000);
    for (const char *name : {"check_session.json", "config.xml", "config_backup.tar.gz",
                             "syslog.txt", "zezez-device.json", ".."}) {
        SCOPED_TRACE(name);
        test_device dev(kDevice);
        dev.write_store(store());
        // These names are pre-written with the system's own content. ".." is a directory,
        // zezez-device.json is the device file checked through device_state(), and
        // check_session.json is what write_store just wrote, checked through store().
        const bool kept = std::string(name) != ".." && std::string(name) != "zezez-device.json" &&
                          std::string(name) != "check_session.json";
        if (kept) dev.write_tmp(name, "the system's own");
        const std::string body = mp::upload("config", std::string("\"") + name + "\"", data);
        cgi_result r = dev.run(multipart_env(body, admin_cookie()), body);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(calls_of(dev, 11).empty()) << "a reserved name reached the lifecycle";
        // No part of the uploaded data reached the store.
        EXPECT_EQ(dev.store().find(data.substr(0, 64)), std::string::npos);
        // The device file still parses.
        EXPECT_TRUE(dev.device_state().get()) << "the device file was overwritten";
        if (kept) {
            EXPECT_EQ(dev.read_tmp(name), "the system's own");
        }
    }
    // Firmware under a reserved name is not streamed either.
    test_device dev(kDevice);
    dev.write_store(store());
    const std::string body = mp::upload("firmware", "\"check_session.json\"", data);
    dev.run(multipart_env(body, admin_cookie()), body);
    EXPECT_TRUE(calls_of(dev, 13).empty());
    // The store still parses as JSON after a firmware upload named after it.
    EXPECT_TRUE(dev.store_json().get());
}

// A file already in the tmp dir belongs to another program of the device (or
// another upload): no upload under its name opens, truncates or removes it,
// an administrator's included, and nothing is applied or streamed.
TEST(Upload, NeverOverAnExistingFile) {
    struct Case {
        const char *what;
        const char *field;
        std::string cookie;
        std::string ip_session;
    };
    const Case cases[] = {
        {"no session", "config", "", "{}"},
        {"session not logged in", "config", std::string("session_num=") + kUserSid, "{}"},
        {"banned administrator", "config", admin_cookie(), banned_client()},
        {"administrator", "config", admin_cookie(), "{}"},
        {"administrator's firmware", "firmware", admin_cookie(), "{}"},
    };
    const std::string data = mp::pattern(10000);
    for (const Case &c : cases) {
        // Each case runs against a regular file and against a symlink to another file.
        for (bool link : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (link ? ", a link" : ", a file"));
            test_device dev(R"({"accounts": [{"login": "admin", "password": "s3cret"}],
                                "procedures": {"11": 20}})");
            dev.write_store(store(c.ip_session));
            dev.write_tmp("target", "another program's");
            if (link)
                ASSERT_EQ(symlink(dev.path("target").c_str(), dev.path("dnsmasq.leases").c_str()),
                          0);
            else
                dev.write_tmp("dnsmasq.leases", "another program's");
            const std::string body = mp::upload(c.field, "\"dnsmasq.leases\"", data);
            cgi_result r = dev.run(multipart_env(body, c.cookie), body);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.body.find("<html><body>"), std::string::npos);
            EXPECT_TRUE(calls_of(dev, 11).empty());
            EXPECT_TRUE(calls_of(dev, 13).empty());
            // Both the upload's name and the link's target keep their content.
            EXPECT_EQ(dev.read_tmp("dnsmasq.leases"), "another program's");
            EXPECT_EQ(dev.read_tmp("target"), "another program's");
        }
    }
}

// An upload that will not be stored creates nothing, not even for a moment:
// the tmp dir is watched for every file made in it while the request runs.
TEST(Upload, OthersUploadsCreateNothing) {
    struct Case {
        const char *what;
        const char *field;
        std::string cookie;
        std::string ip_session;
    };
    const Case cases[] = {
        {"no session", "config", "", "{}"},
        {"unknown session", "config", "session_num=NOSUCHSESSION00", "{}"},
        {"session not logged in", "config", std::string("session_num=") + kUserSid, "{}"},
        {"banned administrator", "config", admin_cookie(), banned_client()},
        {"no session, firmware", "firmware", "", "{}"},
    };
    // Several chunks, so that a file made for it would be written to at length.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test_device dev(kDevice);
        dev.write_store(store(c.ip_session));
        // The 1 MiB body would take many writes if a file were made for it.
        const std::string upload = mp::upload(c.field, "\"big.bin\"", mp::pattern(1 << 20));
        // The watch is non-blocking, so the read loop below stops once the queued events are
        // drained.
        int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        // IN_MOVED_TO also catches a file written elsewhere and renamed into the tmp dir.
        ASSERT_GE(inotify_add_watch(watch, dev.tmp().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        cgi_result r = dev.run(multipart_env(upload, c.cookie), upload);
        std::set<std::string> made;
        // Events are read into a buffer aligned for inotify_event, since each record is read in
        // place through a pointer cast.
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
            for (char *p = events; p < events + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                // len is zero when an event has no name. Otherwise the name is NUL-padded to len
                // bytes.
                if (e->len) made.insert(e->name);
                // Each record is the fixed header plus len bytes of name, so this steps to the
                // next record.
                p += sizeof(inotify_event) + e->len;
            }
        }
        close(watch);
        EXPECT_EQ(r.status, 0);
        // The store's files and the stand-in's journal are all that appear.
        for (const std::string &name : made)
            EXPECT_TRUE(name.rfind("check_session.json", 0) == 0 || name == "journal.log") << name;
        EXPECT_TRUE(calls_of(dev, 13).empty());
    }
}

TEST(Upload, FailedUploadLeavesNothingBehind) {
    const std::string body = mp::upload("config", "\"big.bin\"", mp::pattern(20000));
    test_device dev(kDevice);
    dev.write_store(store());
    // The client claims more than it sends.
    cgi_env env = multipart_env(body, admin_cookie());
    // CONTENT_LENGTH claims 4096 bytes more than the body holds, so the upload runs out of input
    // before its declared end.
    env["CONTENT_LENGTH"] = std::to_string(body.size() + 4096);
    cgi_result r = dev.run(env, body);
    EXPECT_EQ(r.status, 0);
    // The partly written file is removed, and it is never applied.
    EXPECT_FALSE(dev.tmp_exists("big.bin"));
    EXPECT_TRUE(calls_of(dev, 11).empty());
}

} // namespace
