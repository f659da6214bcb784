// In-process tests of code that writes a reply and talks to the daemon: the
// reply bytes are captured from standard output, the daemon is the stand-in
// over a private device file whose journal the test reads.
#ifndef ZEZEZ_TESTS_UNIT_REPLY_H
#define ZEZEZ_TESTS_UNIT_REPLY_H

#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/paths.h"
#include "core/state.h"
#include "daemon/standin_testing.h"
#include "input/params.h"
#include "output/stream.h"
#include "tests/harness.h"

// Everything fn writes through the output stream.
inline std::string capture_reply(const std::function<void()> &fn) {
    out_flush();
    FILE *file = tmpfile();
    if (!file) return "tmpfile failed";
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(file), STDOUT_FILENO);
    fn();
    out_flush();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    rewind(file);
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
    fclose(file);
    return text;
}

// A fresh request state and a private device: params empty, the stand-in
// reading device.json (with journal.log) in a directory of its own. The
// handler's tmp dir is private unless an earlier test of the process fixed it
// elsewhere; tests find its files through tmp_file().
class reply_test : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!getenv("ZEZEZ_TMPDIR")) {
            static private_dir shared;
            setenv("ZEZEZ_TMPDIR", shared.path.c_str(), 1);
        }
        dir_ = make_dir();
        // The tmp dir is fixed at its first use in the process, possibly by an
        // earlier test whose directory is gone by now.
        mkdir(tmp_dir(), 0700);
        setenv("ZEZEZ_DEVICE", (dir_ + "/device.json").c_str(), 1);
        params = json_object();
        answer_connections = daemon_answer();
        json_conns = nullptr;
        default_conf = 0;
        loaded_data_size = 0;
        in_curly_brackets = 0;
        set_device("{}");
    }
    void TearDown() override {
        free_parameters(params);
        params = nullptr;
        json_decref(json_conns);
        json_conns = nullptr;
        answer_connections = daemon_answer();
        daemon_standin_reset();
        unsetenv("ZEZEZ_DEVICE");
        remove_dir(dir_);
    }

    // Replaces the device state; a journal is added unless it names one.
    void set_device(const std::string &device_json) {
        json_t *doc = json_loads(device_json.c_str(), 0, nullptr);
        ASSERT_TRUE(json_is_object(doc)) << device_json;
        if (!json_object_get(doc, "journal"))
            json_object_set_new(doc, "journal", json_string("journal.log"));
        json_dump_file(doc, (dir_ + "/device.json").c_str(), JSON_INDENT(2));
        json_decref(doc);
        unlink((dir_ + "/journal.log").c_str());
        daemon_standin_reset();
    }
    json_t *device_state() const {
        return json_load_file((dir_ + "/device.json").c_str(), 0, nullptr);
    }
    // The journal's lines, "op" and "args" only: {"op":..,"args":[..]}.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::string text = read_file(dir_ + "/journal.log");
        for (size_t pos = 0; pos < text.size();) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos) eol = text.size();
            json_t *line = json_loads(text.substr(pos, eol - pos).c_str(), 0, nullptr);
            json_t *brief = json_pack("{sOsO}", "op", json_object_get(line, "op"), "args",
                                      json_object_get(line, "args"));
            char *dumped = json_dumps(brief, JSON_COMPACT | JSON_PRESERVE_ORDER);
            out.push_back(dumped ? dumped : "?");
            free(dumped);
            json_decref(brief);
            json_decref(line);
            pos = eol + 1;
        }
        return out;
    }
    static std::string tmp_file(const char *name) {
        char path[1024];
        return tmp_path(path, sizeof path, name) == 0 ? path : "";
    }
    // Sets each name=value pair in params (a null value removes the name).
    static void set_params(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        for (const auto &p : pairs) set_param(params, p.first, p.second);
    }

    std::string dir_;

  private:
    struct private_dir {
        std::string path = make_dir();
        ~private_dir() { remove_dir(path); }
    };
    static void remove_dir(const std::string &dir) {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
    }
    static std::string make_dir() {
        const char *base = getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/zezez-unit-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        return mkdtemp(buf.data()) ? buf.data() : "/nonexistent";
    }
};

#endif
