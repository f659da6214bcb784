// The status API's worst batches: whatever an administrator's request asks
// the daemon for, the handler holds at most 8 MiB, uses at most a second of
// CPU and still closes its reply.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/harness.h"

namespace {

const char kAdmin[] = "10.0.0.1";

std::string admin_store() {
    long uptime = atol(read_file("/proc/uptime").c_str());
    return R"({"time_create_sec": ")" + std::to_string(uptime) +
           R"(", "auth_session": {"adm": {"login": "admin", "password": "right",
               "ip_address": "10.0.0.1", "privilege": 10}}, "ip_session": {}})";
}

// The opening of a batch of n requests by the administrator "adm".
std::string batch(size_t n) {
    return "session_num=adm&v2=y&tokenget=306&rq=" + std::to_string(n);
}

// Request i of a batch, from "name=value&..." with the index put after each name.
std::string numbered(size_t i, const std::string &pairs) {
    std::string out, index = std::to_string(i);
    size_t start = 0;
    while (start < pairs.size()) {
        size_t amp = pairs.find('&', start);
        if (amp == std::string::npos) amp = pairs.size();
        std::string pair = pairs.substr(start, amp - start);
        size_t eq = pair.find('=');
        out += "&" + pair.substr(0, eq) + index + pair.substr(eq);
        start = amp + 1;
    }
    return out;
}

// A batch of the requests in head (numbered from 0, `first` of them), then
// copies of pairs for as many requests as the 4,096 parameters taken hold.
std::string filled(const std::string &head, size_t first, const std::string &pairs) {
    size_t per = 1, taken = 4; // session_num, v2, tokenget, rq
    for (char c : pairs) per += c == '&';
    for (char c : head) taken += c == '&';
    size_t n = first + (4096 - taken) / per;
    std::string body = batch(n) + head;
    for (size_t i = first; i < n; i++) body += numbered(i, pairs);
    return body;
}

std::string text_of(size_t bytes, char c) {
    return std::string(bytes, c);
}

// Object 51 holds three records of six fields. With long texts, 52 holds a
// text and 53 records with long values, as earlier changes through the status
// API can leave them. (The stand-in rewrites its whole file at every change,
// a cost of its own that the device's daemon does not put on the handler, so
// the batches that change records leave the long texts out.)
std::string device(bool long_texts) {
    std::string objects = R"("51": {"records": [["a","tcp","80","192.168.1.5","80","1"],
                                                 ["b","udp","53","192.168.1.6","53","1"],
                                                 ["c","tcp","22","192.168.1.7","22","0"]]})";
    std::string messages;
    if (long_texts) {
        std::string value = R"([")" + text_of(100000, 'v') + R"("])";
        objects += R"(, "53": {"records": [)" + value + "," + value + "," + value + "]}";
        messages = R"("52": {"status": 20, "data": ")" + text_of(400000, 't') + R"("})";
    }
    return R"({"accounts": [{"login": "admin", "password": "right"}], "objects": {)" + objects +
           R"(}, "messages": {)" + messages + "}}";
}

TEST(StatusApiLimits, WorstBatches) {
#if defined(__SANITIZE_ADDRESS__)
    const bool measured = false;
#else
    // Figures are checked in a released build run natively; sanitizers and
    // emulators change them, so there they are only shown.
    const bool measured = !getenv("ZEZEZ_TEST_LAUNCHER") || !*getenv("ZEZEZ_TEST_LAUNCHER");
#endif
    // Under an emulator every daemon call costs a hundred times more: where
    // the figures are only shown, fewer records are written first.
    const size_t writes = measured ? 900 : 100;
    const std::string read_wide = "res_config_id=51&res_config_action=1&res_struct_size=512";
    // One-field records written to object 51, then reads of it.
    auto written_then = [writes](const std::string &read) {
        std::string records;
        for (size_t i = 0; i < writes; i++)
            records +=
                numbered(i, "res_config_id=51&res_config_action=3&res_struct_size=1&res_buf=x");
        return filled(records, writes, read);
    };
    struct Row {
        const char *what;
        std::function<std::string()> body;
        const char *first; // what the first request answers, in full
        bool long_texts;   // see device()
    } rows[] = {
        {"8 reads of a million fields",
         [] {
             std::string body = batch(8);
             for (size_t i = 0; i < 8; i++)
                 body +=
                     numbered(i, "res_config_id=51&res_config_action=1&res_struct_size=1000000");
             return body;
         },
         "{\n\"status\":0},\n", false},
        {"reads at the widest record", [&] { return filled("", 0, read_wide); }, nullptr, false},
        {"records written, then read at 512 fields", [&] { return written_then(read_wide); },
         "{\n\"status\":20},\n", false},
        {"records written, then read at 60,000 fields",
         [&] { return written_then("res_config_id=51&res_config_action=1&res_struct_size=60000"); },
         "{\n\"status\":20},\n", false},
        {"a field write of a million pieces",
         [] {
             return batch(1) +
                    numbered(0, "res_config_id=51&res_config_action=3&res_struct_size=6&res_buf=") +
                    text_of(1000000, '|');
         },
         "{\n\"status\":0},\n", false},
        {"a JSON write of a megabyte of <",
         [] {
             return batch(1) +
                    numbered(0,
                             "res_config_id=54&res_config_action=3&res_data_type=json&res_buf=") +
                    text_of(1000000, '<');
         },
         "{\n\"status\":0},\n", false},
        {"a long text read again and again",
         [] {
             return filled("", 0,
                           "res_config_id=52&res_config_action=1&res_struct_size=0&res_json=");
         },
         nullptr, true},
        {"long values read again and again",
         [] { return filled("", 0, "res_config_id=53&res_config_action=1&res_struct_size=1"); },
         nullptr, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        test_device dev(device(row.long_texts));
        dev.write_store(admin_store());
        cgi_env env = get_env("", kAdmin);
        env["HTTP_COOKIE"] = "session_num=adm";
        env["REQUEST_METHOD"] = "POST";
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        env["X_CSRF_TOKEN"] = "qolvi";
        // The body goes to a file, and out of this process's memory, before
        // the handler starts: it would inherit this process's figure.
        char body_name[] = "/tmp/zezez-batch-XXXXXX";
        int body_fd = mkstemp(body_name);
        ASSERT_GE(body_fd, 0);
        unlink(body_name);
        {
            const std::string body = row.body();
            ASSERT_LE(body.size(), 1u << 20);
            env["CONTENT_LENGTH"] = std::to_string(body.size());
            ASSERT_EQ(write(body_fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
            lseek(body_fd, 0, SEEK_SET);
        }
        malloc_trim(0);
        pid_t pid = dev.start_with_stdin(env, body_fd);
        close(body_fd);
        cgi_result r = dev.finish(pid);
        printf("[ limits   ] %-48s %6ld KiB peak, %5.0f ms CPU, %8zu bytes\n", row.what, r.peak_kib,
               r.cpu_seconds * 1000, r.raw.size());
        EXPECT_EQ(r.status, 0);
        const std::string closing = "\"deviceResponse\": true\n}\n";
        ASSERT_GE(r.body.size(), closing.size());
        EXPECT_EQ(r.body.substr(r.body.size() - closing.size()), closing);
        const std::string opening = "{\n\"upload\": false,\n\"rq\": [\n";
        ASSERT_EQ(r.body.compare(0, opening.size(), opening), 0) << r.body.substr(0, 200);
        if (row.first) {
            EXPECT_EQ(r.body.compare(opening.size(), strlen(row.first), row.first), 0)
                << r.body.substr(opening.size(), 200);
        } else {
            // The bounds leave the first request alone.
            EXPECT_NE(r.body.compare(opening.size(), 15, "{\n\"status\":0},\n"), 0);
        }
        if (measured) {
            EXPECT_LE(r.peak_kib, 8 * 1024);
            EXPECT_LE(r.cpu_seconds, 1.0);
        }
    }
}

} // namespace
