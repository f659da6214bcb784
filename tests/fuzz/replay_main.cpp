// Runs a fuzz target once on every file named, or found in a directory named,
// on the command line: the corpus replay of ordinary test builds, where
// libFuzzer is not linked. Exits non-zero when a directory holds no input.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
    std::string bytes = read_whole_file(path);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    int runs = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg[0] == '-') continue; // libFuzzer flags mean nothing here
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            fprintf(stderr, "%s: not found\n", arg.c_str());
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            runs += run_file(arg);
            continue;
        }
        std::vector<std::string> names;
        if (DIR *d = opendir(arg.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.push_back(arg + "/" + e->d_name);
            closedir(d);
        }
        if (names.empty()) {
            fprintf(stderr, "%s: no inputs\n", arg.c_str());
            return 1;
        }
        for (const std::string &name : names) runs += run_file(name);
    }
    printf("replayed %d inputs\n", runs);
    return 0;
}
