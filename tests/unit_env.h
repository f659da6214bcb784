// The process state of one request inside a unit test: fresh parameter
// objects and request state, a private device file (through test_device) that
// the daemon stand-in reads and journals to, its web root as working
// directory, and the reply captured from standard output.
#ifndef ZEZEZ_TESTS_UNIT_ENV_H
#define ZEZEZ_TESTS_UNIT_ENV_H

#include <jansson.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/paths.h"
#include "core/state.h"
#include "daemon/standin_testing.h"
#include "input/params.h"
#include "output/stream.h"
#include "tests/harness.h"

class unit_env {
  public:
    explicit unit_env(const std::string &device_json = "{}") : dev(device_json) {
        if (!getcwd(old_cwd_, sizeof old_cwd_)) throw std::runtime_error("getcwd failed");
        if (chdir(dev.webroot().c_str()) != 0) throw std::runtime_error("chdir failed");
        // The handler's tmp dir is fixed at its first use in the process: a
        // private one for the whole process unless something fixed it before.
        if (!getenv("ZEZEZ_TMPDIR")) {
            static process_dir shared;
            setenv("ZEZEZ_TMPDIR", shared.dev.tmp().c_str(), 1);
        }
        mkdir(tmp_dir(), 0700);
        setenv("ZEZEZ_DEVICE", dev.path("zezez-device.json").c_str(), 1);
        daemon_standin_reset();
        params = json_object();
        cookie_to_set = json_object();
        version = json_object();
        cookies = json_object();
        set_param(version, "NAME", "KVELDA DEVICE");
        answer_connections = daemon_answer();
        json_conns = nullptr;
        default_conf = 0;
        loaded_data_size = 0;
        in_curly_brackets = 0;
    }
    ~unit_env() {
        for (json_t **obj : {&params, &cookie_to_set, &version, &cookies}) {
            free_parameters(*obj);
            *obj = nullptr;
        }
        json_decref(json_conns);
        json_conns = nullptr;
        answer_connections = daemon_answer();
        daemon_standin_reset();
        unsetenv("ZEZEZ_DEVICE");
        if (chdir(old_cwd_) != 0) perror("chdir");
    }
    unit_env(const unit_env &) = delete;
    unit_env &operator=(const unit_env &) = delete;

    // Everything fn writes through the output stream.
    static std::string capture(const std::function<void()> &fn) {
        out_flush();
        fflush(stdout);
        char name[] = "/tmp/zezez-capture-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        unlink(name);
        int saved = dup(1);
        dup2(fd, 1);
        fn();
        out_flush();
        dup2(saved, 1);
        close(saved);
        std::string out;
        lseek(fd, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }

    // Replaces the device state and starts its journal afresh.
    void set_device(const std::string &device_json) {
        dev.set_device(device_json);
        dev.clear_journal();
        daemon_standin_reset();
    }
    // The journal's lines, "op" and "args" only: {"op":..,"args":[..]}.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const std::string &text : dev.journal()) {
            json_t *line = json_loads(text.c_str(), 0, nullptr);
            json_t *brief = json_pack("{sOsO}", "op", json_object_get(line, "op"), "args",
                                      json_object_get(line, "args"));
            char *dumped = json_dumps(brief, JSON_COMPACT | JSON_PRESERVE_ORDER);
            out.push_back(dumped ? dumped : "?");
            free(dumped);
            json_decref(brief);
            json_decref(line);
        }
        return out;
    }
    // A file of the handler's tmp dir.
    static std::string tmp_file(const char *name) {
        char path[1024];
        return tmp_path(path, sizeof path, name) == 0 ? path : "";
    }
    // Sets each name=value pair in params (a null value removes the name).
    static void set_params(std::initializer_list<std::pair<const char *, const char *>> pairs) {
        for (const auto &p : pairs) set_param(params, p.first, p.second);
    }

    test_device dev;

  private:
    struct process_dir {
        test_device dev;
    };
    char old_cwd_[PATH_MAX];
};

#endif
