// A private store directory and a fresh parameter object for each test of the
// session module; helpers to plant and inspect the store file.
#ifndef ZEZEZ_TESTS_SESSION_STORE_FIXTURE_H
#define ZEZEZ_TESTS_SESSION_STORE_FIXTURE_H

#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>

#include <string>

#include "tests/harness.h"

class store_test : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  public:
    static std::string dir();
    static std::string store_path() { return dir() + "check_session.json"; }
    static void write_store(const std::string &content) { write_file(store_path(), content); }
    static std::string store() { return read_file(store_path()); }
    // The store loaded as the strict readers load it (null when it does not).
    static json_holder store_json();
    // The store's member at a slash-separated path, as compact JSON; "" when missing.
    static std::string member(const char *path);
    static struct stat store_stat();
    // Seconds since boot, as the store's age is measured.
    static long uptime();
    static long long now();
};

// Seconds added to the uptime that every sysinfo call of the test process
// reports; the fixture sets it to a day and more.
extern long uptime_shift;
// While true, every gettimeofday call of the test process fails.
extern bool clock_fails;

// Runs fn in n child processes at once; true when every child ended with 0.
bool run_in_children(int n, int (*fn)(int index));

#endif
