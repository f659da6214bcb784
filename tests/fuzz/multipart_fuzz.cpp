// The multipart reader on any body, CONTENT_TYPE and CONTENT_LENGTH, with the
// fuzzer choosing the page size, which chunks the daemon refuses, the user
// agent, the mode and the destination. Afterwards the tmp dir holds nothing
// but the system's files, unchanged, and the one upload the result announces,
// of the size it announces.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cgi/lifecycle.h"
#include "core/state.h"
#include "daemon/standin_testing.h"
#include "input/multipart.h"
#include "input/params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

long page_size = 4096;
bool in_reader = false;

const char kStore[] = R"({"time_create_sec": "1", "auth_session": {"adm": {"privilege": 10}},)"
                      R"( "ip_session": {}})";

} // namespace

// The reader asks the system for its page size; linked with --wrap=sysconf,
// this answers for it while the reader runs.
extern "C" long __real_sysconf(int name);
extern "C" long __wrap_sysconf(int name) {
    return in_reader && name == _SC_PAGESIZE ? page_size : __real_sysconf(name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    const std::string dir = fuzz_dir();
    const std::string store = dir + "check_session.json";
    const std::string device = dir + "zezez-device.json";
    fuzz_reader in(data, size);
    uint8_t flags = in.byte();
    page_size = 1L << (4 + in.byte() % 9); // 16 to 4096 bytes
    unsigned refused = in.byte() | in.byte() << 8;
    int8_t length_shift = static_cast<int8_t>(in.byte());
    std::string type = in.line();
    std::string body = in.rest();

    // Procedure 13 answers chunk i with 58 when bit i is set; later ones with 20.
    std::string answers;
    for (int i = 0; i < 16; i++) answers += (refused >> i & 1) ? "58," : "20,";
    std::string device_json = R"({"procedures": {"13": [)" + answers + "20]}}";
    write_whole_file(device, device_json);
    write_whole_file(store, kStore);
    daemon_standin_reset();

    fuzz_setenv("CONTENT_TYPE", type.empty() ? "multipart/form-data; boundary=XyZ" : type);
    long long length = static_cast<long long>(body.size()) + length_shift;
    fuzz_setenv("CONTENT_LENGTH", length_shift == 127 ? "99999999999" : std::to_string(length));
    fuzz_setenv("HTTP_USER_AGENT", flags & 1 ? "Mozilla/5.0 (Windows NT 10.0)" : "Mozilla/5.0");
    fuzz_setenv("REMOTE_ADDR", "10.0.0.1");
    fuzz_stdin(body);

    json_t *fields = json_object();
    if (flags & 2) set_param(fields, "session_num", "adm");
    int mode = flags & 4 ? 0 : 2;
    char *memory = nullptr;
    std::string fixed = dir + "fixed.bin";
    const char *dest = (flags >> 3) % 3 == 0   ? dir.c_str()
                       : (flags >> 3) % 3 == 1 ? fixed.c_str()
                                               : nullptr;
    char field_name[1024] = "";
    char file_name[1024] = "";
    in_reader = true;
    int result = __read_multipart_form_data(
        field_name, file_name, dest, flags & 32 ? &memory : nullptr, mode, fields, upload_allowed);
    in_reader = false;
    free(memory);
    free_parameters(fields); // also the values replaced while reading
    // What the stand-in loaded goes now: an input that frees all it allocates
    // spares the fuzzer a leak scan after every run.
    daemon_standin_reset();

    if (result > static_cast<long long>(body.size())) fuzz_fail("more bytes handled than sent");
    if (read_whole_file(store) != kStore || read_whole_file(device) != device_json)
        fuzz_fail("a system file was changed");
    std::string upload;
    if (result >= 1 && dest) {
        const char *slash = strrchr(file_name, '/');
        upload = dest == fixed.c_str() ? "fixed.bin" : slash ? slash + 1 : file_name;
    }
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "check_session.json" ||
            name == "zezez-device.json")
            continue;
        if (name != upload) fuzz_fail("a file was left behind", name);
        struct stat st;
        // Firmware goes to the daemon; its file is created and left empty.
        if (stat((dir + name).c_str(), &st) == 0 && st.st_size != result && st.st_size != 0)
            fuzz_fail("the stored upload's size is not the result", name);
        unlink((dir + name).c_str());
    }
    closedir(d);
    return 0;
}
