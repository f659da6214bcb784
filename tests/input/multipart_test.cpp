// The multipart reader on its own, with standard input redirected to a body
// file. Firmware streaming, the upload gate and the lifecycle around uploads
// are covered by the black-box tests, where each request has its own tmp dir
// and store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "input/multipart.h"
#include "input/params.h"
#include "tests/harness.h"
#include "tests/multipart_body.h"

namespace {

using mp::closing;
using mp::field;
using mp::kType;
using mp::opening;
using mp::pattern;
using mp::upload;

struct reader_run {
    int result = 0;
    std::string field_name, file_name;
    off_t stdin_read = 0; // how far standard input was read
};

// The program's gate stands in the session number of the cookie, "adm".
bool admin_gate(const char *session_num) {
    return strcmp(session_num, "adm") == 0;
}

struct MultipartTest : ::testing::Test {
    std::string dir;
    json_t *fields = json_object();
    char *mem = nullptr;

    MultipartTest() {
        char templ[] = "/tmp/zezez-mp-XXXXXX";
        dir = mkdtemp(templ);
        for (const char *v : kVars) unsetenv(v);
        // Files are stored only for a session the gate lets through: the
        // cookie's "adm".
        setenv("HTTP_COOKIE", "session_num=adm", 1);
    }
    ~MultipartTest() override {
        json_decref(fields);
        free(mem);
        for (const char *v : kVars) unsetenv(v);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }
    static constexpr const char *kVars[] = {"CONTENT_LENGTH", "CONTENT_TYPE", "HTTP_USER_AGENT",
                                            "HTTP_COOKIE", "REMOTE_ADDR"};

    std::string dest() const { return dir + "/"; }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    bool exists(const std::string &name) const {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }

    // length: CONTENT_LENGTH, "" for the body's size, nullptr for unset.
    reader_run run(const std::string &body, const char *type = kType, const char *length = "",
                   const char *dest_dir = "", int mode = 2, bool memory = false) {
        std::string body_path = path(".body");
        write_file(body_path, body);
        if (type)
            setenv("CONTENT_TYPE", type, 1);
        else
            unsetenv("CONTENT_TYPE");
        if (!length)
            unsetenv("CONTENT_LENGTH");
        else
            setenv("CONTENT_LENGTH", *length ? length : std::to_string(body.size()).c_str(), 1);
        std::string d = dest_dir && !*dest_dir ? dest() : dest_dir ? dest_dir : "";

        int saved = dup(0);
        int in = open(body_path.c_str(), O_RDONLY);
        dup2(in, 0);
        close(in);
        reader_run r;
        char field_name[1024] = "", file_name[1024] = "";
        r.result = __read_multipart_form_data(field_name, file_name, dest_dir ? d.c_str() : nullptr,
                                              memory ? &mem : nullptr, mode, fields, admin_gate);
        r.stdin_read = lseek(0, 0, SEEK_CUR);
        dup2(saved, 0);
        close(saved);
        unlink(body_path.c_str());
        r.field_name = field_name;
        r.file_name = file_name;
        return r;
    }
};

TEST_F(MultipartTest, FailureResults) {
    const std::string ok_field = opening() + field("a", "1");
    const std::string long_type = std::string(kType) + "; x=" + std::string(1000, 'x');
    struct Case {
        const char *what;
        std::string body;
        const char *type;
        std::string length; // "unset", or "" for the body's size
    };
    const Case cases[] = {
        {"no CONTENT_LENGTH", ok_field, kType, "unset"},
        {"CONTENT_LENGTH 0", ok_field, kType, "0"},
        {"negative CONTENT_LENGTH", ok_field, kType, "-5"},
        {"no CONTENT_TYPE", ok_field, nullptr, ""},
        {"no boundary", ok_field, "multipart/form-data", ""},
        {"boundary without a value", ok_field, "multipart/form-data; boundary=", ""},
        {"CONTENT_TYPE of 1024 bytes", ok_field, long_type.c_str(), ""},
        {"empty body", "", kType, "100"},
        {"opening line reaches data_end", opening(), kType, std::to_string(opening().size() + 11)},
        {"part header is not Content-Disposition",
         opening() + "Content-Type: text/plain\r\n\r\nv\r\n--XyZ\r\n" + field("a", "1"), kType, ""},
        {"Content-Disposition compared case-sensitively",
         opening() + "content-disposition: form-data; name=\"a\"\r\n\r\nv\r\n--XyZ\r\n", kType, ""},
        {"name without a value", opening() + "Content-Disposition: form-data; name\r\n\r\nv\r\n",
         kType, ""},
        {"filename without a value",
         opening() + "Content-Disposition: form-data; name=\"f\"; filename=\r\n\r\nv\r\n", kType,
         ""},
        {"field lines missing", opening() + "Content-Disposition: form-data; name=\"a\"\r\n\r\n",
         kType, "200"},
        {"file part headers missing",
         opening() + "Content-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n", kType,
         "200"},
        {"file data short of data_end", upload("config", "\"short.bin\"", pattern(100)), kType,
         "300"},
        {"value line over 1023 bytes",
         opening() + field("long", std::string(1500, 'v')) + field("b", "2"), kType, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        json_object_clear(fields);
        reader_run r = run(c.body, c.type, c.length == "unset" ? nullptr : c.length.c_str());
        EXPECT_EQ(r.result, -1);
    }
    // A failed upload leaves no file behind.
    EXPECT_FALSE(exists("short.bin"));
    // What was stored before the failure stays: the first 1023 bytes of the value.
    EXPECT_EQ(get_param(fields, "long"), std::string(1023, 'v'));
}

TEST_F(MultipartTest, ShortBodyIsRefusedBeforeAnythingIsRead) {
    // boundary "XyZ": data_end would be CONTENT_LENGTH - 11
    reader_run r = run(opening() + field("a", "1"), kType, "11");
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.stdin_read, 0);
    EXPECT_EQ(json_object_size(fields), 0u);
}

TEST_F(MultipartTest, FieldsAreStoredWithoutTheirLineEnds) {
    std::string body = opening() + field("a", "1") + field("b", "two words") + field("empty", "") +
                       field("a", "again") + "\r\n--XyZ--\r\n";
    reader_run r = run(body);
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(get_param(fields, "a"), "again"); // replaced, not joined
    EXPECT_STREQ(get_param(fields, "b"), "two words");
    EXPECT_STREQ(get_param(fields, "empty"), "");

    // Input that ends between parts, before data_end, is not a failure.
    json_object_clear(fields);
    r = run(opening() + field("a", "1"), kType, "500");
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(get_param(fields, "a"), "1");

    // The longest CONTENT_TYPE that fits the working line still works.
    std::string type = "multipart/form-data; p=";
    type += std::string(1023 - type.size() - strlen("; boundary=XyZ"), 'p') + "; boundary=XyZ";
    ASSERT_EQ(type.size(), 1023u);
    r = run(opening() + field("c", "3") + "\r\n--XyZ--\r\n", type.c_str());
    EXPECT_EQ(r.result, 0);
    EXPECT_STREQ(get_param(fields, "c"), "3");
}

TEST_F(MultipartTest, FileIsStoredUnderItsBaseName) {
    const std::string data = pattern(10000);
    reader_run r = run(upload("config", "\"dir/sub/backup.bin\"", data, field("lang", "en")));
    EXPECT_EQ(r.result, 10000);
    EXPECT_EQ(r.field_name, "config");
    EXPECT_EQ(r.file_name, "dir/sub/backup.bin");
    EXPECT_STREQ(get_param(fields, "lang"), "en");
    EXPECT_EQ(read_file(path("backup.bin")), data);
    struct stat st;
    ASSERT_EQ(stat(path("backup.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A whole number of pages: one more read finds nothing.
    const std::string pages = pattern(2 * static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    r = run(upload("config", "\"pages.bin\"", pages));
    EXPECT_EQ(r.result, static_cast<int>(pages.size()));
    EXPECT_EQ(read_file(path("pages.bin")), pages);

    // Parts after the file part are part of its data.
    r = run(upload("config", "\"tail.bin\"", "abc\r\n--XyZ\r\n" + field("x", "1")));
    EXPECT_EQ(read_file(path("tail.bin")), "abc\r\n--XyZ\r\n" + field("x", "1"));
    EXPECT_EQ(get_param(fields, "x"), nullptr);

    // An empty file hands nothing on and leaves nothing behind.
    r = run(upload("config", "\"empty.bin\"", ""));
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(exists("empty.bin"));
}

TEST_F(MultipartTest, FileNameCleaning) {
    struct Case {
        const char *filename; // as written after "filename="
        const char *agent;    // null: unset
        const char *stored;   // base name under the destination; null: nothing stored
    };
    const char *win = "Mozilla/5.0 (Windows NT 10.0)";
    const char *linux = "Mozilla/5.0 (X11; Linux)";
    const Case cases[] = {
        {"\"my report&v1%.bin\"", nullptr, "my_report_v1_.bin"},
        {"\"C:\\Users\\x\\fw.bin\"", win, "fw.bin"},
        {"\"C:\\Users\\x\\fw.bin\"", linux, "C"},
        {"\"a\\b.bin\"", linux, "a_b.bin"},
        {"plain.bin", nullptr, "plain.bin"},
        {"\"../../up.bin\"", nullptr, "up.bin"},
        {"\"\"", nullptr, nullptr}, // the path is the directory itself
        // Only letters, digits, ".", "_" and "-" reach the daemon's path.
        {"\"a$(id).xml\"", nullptr, "a__id_.xml"},
        {"\"x`reboot`;y|z.bin\"", nullptr, "x_reboot__y_z.bin"},
        {"\"a=b.bin\"", nullptr, "a_b.bin"},
        {"\"\xc3\xa9t\xc3\xa9.bin\"", nullptr, "__t__.bin"},
        {"\"tab\there'q'.bin\"", nullptr, "tab_here_q_.bin"},
        {"\"C:\\a b\\$x y.bin\"", win, "_x_y.bin"},
        {"\"v1.2-rc_3.bin\"", nullptr, "v1.2-rc_3.bin"},
        // Dots only name no file; cleaned into a reserved name, still refused.
        {"\"...\"", nullptr, nullptr},
        {"\"up/..\"", nullptr, nullptr},
        {"\"check session.json\"", nullptr, nullptr},
        {"\"config$xml\"", nullptr, "config_xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filename);
        if (c.agent)
            setenv("HTTP_USER_AGENT", c.agent, 1);
        else
            unsetenv("HTTP_USER_AGENT");
        reader_run r = run(upload("config", c.filename, "data"));
        if (c.stored) {
            EXPECT_EQ(r.result, 4);
            EXPECT_EQ(read_file(path(c.stored)), "data");
            // The name handed on is the one stored.
            EXPECT_EQ(r.file_name.substr(r.file_name.rfind('/') + 1), c.stored);
            unlink(path(c.stored).c_str());
        } else {
            EXPECT_EQ(r.result, 0);
        }
    }
    EXPECT_FALSE(exists("check_session.json"));
    EXPECT_FALSE(exists("check_session.json.tmp"));
}

// Only the parameters "name" and "filename" count, each a quoted string or a
// token: words inside another value make no file part.
TEST_F(MultipartTest, DispositionParameters) {
    enum kind { text, file, failure };
    struct Case {
        const char *params; // after "Content-Disposition: "
        kind is;
        const char *name; // the field's name, or the stored file's
    };
    const Case cases[] = {
        {"form-data; name=\"a\"", text, "a"},
        {"form-data; name=a", text, "a"},
        {"form-data; name=\"a b\"", text, "a b"},
        {"form-data; name=\"config filename=x.xml\"", text, "config filename=x.xml"},
        {"form-data; name=config filename=x.xml", text, "config"},
        {"form-data; name=\"a;filename=x.bin\"", text, "a;filename=x.bin"},
        {"form-data; name=\"x\"; comment=\"filename=x.bin\"", text, "x"},
        {"form-data; name=\"x\"; xfilename=\"x.bin\"", text, "x"},
        {"form-data; name=\"x\"; filename*=UTF-8''x.bin", text, "x"},
        {"form-data; name=\"abc", text, "abc"}, // no closing quote: up to the line end
        {"form-data; name=\"f\"; filename=\"x.bin\"", file, "x.bin"},
        {"form-data; filename=\"x.bin\"; name=\"f\"", file, "x.bin"},
        {"form-data;name=f;filename=x.bin", file, "x.bin"},
        {"form-data; name = \"f\" ; filename = \"x.bin\"", file, "x.bin"},
        {"form-data; name=\"f\"; filename=\"a;b=c.bin\"", file, "a_b_c.bin"},
        {"form-data; name", failure, nullptr},
        {"form-data; name=", failure, nullptr},
        {"form-data; name=\"f\"; filename=", failure, nullptr},
        {"form-data; name=\"f\"; filename", failure, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        json_object_clear(fields);
        // Read as a field, the part is "value"; read as a file, its data are
        // the boundary line.
        std::string body = opening() + "Content-Disposition: " + c.params +
                           "\r\n\r\nvalue\r\n--XyZ\r\n" + closing();
        reader_run r = run(body);
        switch (c.is) {
        case text:
            EXPECT_EQ(r.result, 0);
            EXPECT_STREQ(get_param(fields, c.name), "value");
            EXPECT_EQ(json_object_size(fields), 1u);
            break;
        case file:
            EXPECT_EQ(r.result, 7);
            EXPECT_EQ(r.field_name, "f");
            EXPECT_EQ(read_file(path(c.name)), "--XyZ\r\n");
            unlink(path(c.name).c_str());
            break;
        case failure:
            EXPECT_EQ(r.result, -1);
            break;
        }
    }
}

// The fields' names and values together are kept up to a bound, so that the
// most fields a body may bring cannot take more memory than a request may.
TEST_F(MultipartTest, FieldBytesAreBounded) {
    const std::string value(1021, 'v');
    std::string body = opening();
    for (int i = 0; i < 4096; i++) {
        std::string name = std::to_string(i);
        body += field(name + std::string(974 - name.size(), 'n'), value);
    }
    reader_run r = run(body + field("late", "1") + closing());
    EXPECT_EQ(r.result, 0);
    size_t kept = 0;
    const char *key;
    json_t *v;
    json_object_foreach(fields, key, v) kept += strlen(key) + json_string_length(v);
    EXPECT_LE(kept, 1u << 20);
    EXPECT_GT(kept, (1u << 20) - 2 * 1995); // the bound, not a count, stopped them
    EXPECT_NE(get_param(fields, ("0" + std::string(973, 'n')).c_str()), nullptr);
}

TEST_F(MultipartTest, ReservedNamesAndLinksAreNeverWritten) {
    const char *reserved[] = {
        "check_session.json", "check_session.json.new", "config.xml", "config_backup.tar.gz",
        "syslog.txt",         "zezez-device.json",      ".",          ".."};
    const std::string data = pattern(9000); // more than one chunk: read to the end all the same
    for (const char *name : reserved) {
        SCOPED_TRACE(name);
        bool plain = strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
        if (plain) write_file(path(name), "system's own");
        std::string body = upload("config", std::string("\"") + name + "\"", data);
        reader_run r = run(body);
        EXPECT_EQ(r.result, 0);
        EXPECT_GE(r.stdin_read, static_cast<off_t>(body.size() - closing().size()));
        if (plain) {
            EXPECT_EQ(read_file(path(name)), "system's own");
        }
    }

    // Whatever is already there under the upload's name, a planted link or
    // a file of another program, is never opened: the upload fails with its
    // data read to the end, and the file stays as it was.
    write_file(path("target"), "untouched");
    ASSERT_EQ(symlink(path("target").c_str(), path("link.bin").c_str()), 0);
    write_file(path("other.leases"), "another program's");
    for (const char *name : {"link.bin", "other.leases"}) {
        for (const std::string &content : {std::string("data"), data}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(content.size()) + " bytes");
            std::string body = upload("config", std::string("\"") + name + "\"", content);
            reader_run r = run(body);
            EXPECT_EQ(r.result, -1);
            EXPECT_GE(r.stdin_read, static_cast<off_t>(body.size() - closing().size()));
        }
    }
    EXPECT_EQ(read_file(path("target")), "untouched");
    EXPECT_EQ(read_file(path("other.leases")), "another program's");
    struct stat st;
    EXPECT_EQ(lstat(path("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MultipartTest, OtherDestinations) {
    const std::string data = pattern(5000);
    // Memory: firmware in mode 0 with a memory target; no file is created.
    reader_run r = run(upload("firmware", "\"fw.bin\"", data), kType, "", "", 0, true);
    EXPECT_EQ(r.result, 5000);
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(std::string(mem, 5000), data);
    EXPECT_FALSE(exists("fw.bin"));

    // A destination that is a file path takes the data whatever the name.
    std::string target = path("fixed.bin");
    r = run(upload("config", "\"other.bin\"", data), kType, "", target.c_str(), 0);
    EXPECT_EQ(r.result, 5000);
    EXPECT_EQ(read_file(target), data);
    EXPECT_FALSE(exists("other.bin"));

    // Firmware in any other mode is written to the file.
    r = run(upload("firmware", "\"fw.bin\"", data), kType, "", "", 1);
    EXPECT_EQ(r.result, 5000);
    EXPECT_EQ(read_file(path("fw.bin")), data);

    // No destination at all.
    r = run(upload("config", "\"x.bin\"", data), kType, "", nullptr);
    EXPECT_EQ(r.result, -1);
}

} // namespace
