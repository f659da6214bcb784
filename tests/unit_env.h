// The process state of one request inside a unit test: fresh parameter
// objects, a private tmp dir and device file (through test_device), its web
// root as working directory, and the reply captured from standard output.
#ifndef ZEZEZ_TESTS_UNIT_ENV_H
#define ZEZEZ_TESTS_UNIT_ENV_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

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
        setenv("ZEZEZ_TMPDIR", dev.tmp().c_str(), 1);
        setenv("ZEZEZ_DEVICE", dev.path("zezez-device.json").c_str(), 1);
        daemon_standin_reset();
        params = json_object();
        cookie_to_set = json_object();
        version = json_object();
        cookies = json_object();
        set_param(version, "NAME", "KVELDA DEVICE");
        in_curly_brackets = 0;
    }
    ~unit_env() {
        for (json_t **obj : {&params, &cookie_to_set, &version, &cookies}) {
            free_parameters(*obj);
            *obj = nullptr;
        }
        daemon_standin_reset();
        unsetenv("ZEZEZ_DEVICE");
        unsetenv("ZEZEZ_TMPDIR");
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

    test_device dev;

  private:
    char old_cwd_[PATH_MAX];
};

#endif
