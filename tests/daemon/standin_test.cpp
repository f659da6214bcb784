// Tests of the daemon client stand-in against the contract of the simulated
// device (device-standin.md): locations, the members of the state file, every
// operation, locking across processes and the journal format.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>
#include <jansson.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/standin_testing.h"

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// missing journal gives no lines rather than a failure.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncates and rewrites the file byte for byte. The tests use this both to set up a state file
// and to stand in for another process changing it.
void write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Only checks that the path is there (F_OK), not whether it can be read.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

// Keeps an unset variable distinct from an empty one, so restore_env can put back exactly what was
// there before the test.
std::optional<std::string> saved_env(const char *name) {
    const char *value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// An unset original is unset again rather than set to empty, so no test leaves the environment
// different for the next.
void restore_env(const char *name, const std::optional<std::string> &value) {
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

// Whether two JSON texts hold equal values (member order aside).
::testing::AssertionResult json_same(const std::string &actual, const std::string &expected) {
    // JSON_DECODE_ANY lets bare scalars and null compare too. If either text fails to parse, the
    // result is a failure, so an empty member("...") never counts as equal. json_equal ignores
    // member order but not array order.
    json_t *a = json_loads(actual.c_str(), JSON_DECODE_ANY, nullptr);
    json_t *e = json_loads(expected.c_str(), JSON_DECODE_ANY, nullptr);
    bool same = a && e && json_equal(a, e);
    json_decref(a);
    json_decref(e);
    if (same) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "actual: " << actual << "\nexpected: " << expected;
}

class StandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_tmpdir_ = saved_env("ZEZEZ_TMPDIR");
        old_device_ = saved_env("ZEZEZ_DEVICE");
        // mkdtemp fills in the X's of this array in place, which is why it is a writable char
        // array and is copied into dir_ only after it succeeds.
        char pattern[] = "/tmp/zezez-standin-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        setenv("ZEZEZ_TMPDIR", dir_.c_str(), 1);
        unsetenv("ZEZEZ_DEVICE");
        daemon_standin_reset();
    }

    void TearDown() override {
        daemon_standin_reset();
        restore_env("ZEZEZ_TMPDIR", old_tmpdir_);
        restore_env("ZEZEZ_DEVICE", old_device_);
        std::error_code ignored;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }

    // The default location of the state file when only ZEZEZ_TMPDIR is set; tests that set
    // ZEZEZ_DEVICE must not rely on it.
    std::string device_path() const { return dir_ + "/zezez-device.json"; }
    void device(const std::string &json) { write_text(device_path(), json); }
    std::string device_text() const { return read_text(device_path()); }

    // The state file's member, as compact JSON ("" when it is missing).
    std::string member(const char *name) const {
        // A missing or unparsable file gives a null root, so no member is found and the result
        // stays empty. That is the "" case that json_same then reports as a mismatch.
        json_t *root = json_load_file(device_path().c_str(), 0, nullptr);
        std::string result;
        if (json_t *value = json_object_get(root, name)) {
            // JSON_ENCODE_ANY allows a scalar member to be dumped, and JSON_COMPACT drops spaces,
            // so results compare as exact strings such as {"41":20}.
            char *text = json_dumps(value, JSON_COMPACT | JSON_ENCODE_ANY);
            result = text;
            free(text);
        }
        json_decref(root);
        return result;
    }

    // Paths are relative to the test directory. getline strips each '\n', so a journal ending in a
    // newline yields no trailing empty line.
    std::vector<std::string> journal_lines(const std::string &name = "journal.log") const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir_ + "/" + name));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string dir_;
    // Environment values from before the test, restored in TearDown.
    std::optional<std::string> old_tmpdir_, old_device_;
};

// A firmware chunk message as CallRPC 13 receives it.
std::vector<unsigned char> chunk_message(uint32_t first, const std::string &data) {
    // Only data_length is converted to network order; first_chunk is stored as given. For "abc"
    // the length bytes are 00 00 00 03, as ChunkHeaderByteLayout builds by hand.
    firmware_chunk header{first, htonl(static_cast<uint32_t>(data.size()))};
    // The message is the header followed directly by the data, with no padding or terminator.
    std::vector<unsigned char> message(sizeof header + data.size());
    memcpy(message.data(), &header, sizeof header);
    memcpy(message.data() + sizeof header, data.data(), data.size());
    return message;
}

// Returns whatever CallRPC 13 returns: 20 unless the state file lists other results for procedure
// 13.
int send_chunk(uint32_t first, const std::string &data) {
    std::vector<unsigned char> message = chunk_message(first, data);
    return CallRPC(13, message.data(), static_cast<int>(message.size()), 0);
}

// ---- Locations ----------------------------------------------------------------

TEST_F(StandinTest, MissingDeviceFileIsEmptyObject) {
    // The preset status 7 shows that an unlisted message leaves the answer as it was and returns
    // 0.
    daemon_answer answer{7, nullptr};
    EXPECT_EQ(ReadFromDaemon(5, &answer), 0);
    EXPECT_EQ(answer.status, 7);
    EXPECT_EQ(answer.data, nullptr);

    // Message 187 answers even without a state file: with no account that matches, it is 58.
    EXPECT_EQ(ReadFromDaemon(187, &answer), 1);
    EXPECT_EQ(answer.status, 58);

    int out = -1;
    // An unlisted object overwrites the answer (status 0, null data) and the count, unlike an
    // unlisted message.
    EXPECT_EQ(ReadFromDaemonEx(12, 8, &answer, &out), nullptr);
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(out, 0);

    // Unlisted procedures return 0, but procedure 13 returns 20 even with no message data.
    EXPECT_EQ(CallRPC(41, nullptr, 0, 0), 0);
    EXPECT_EQ(CallRPC(13, nullptr, 0, 0), 20);
    EXPECT_EQ(get_auth_state(), 0);
    // Files are created only by writes; reads, 187 and the procedure calls above must leave the
    // directory as it was.
    EXPECT_FALSE(exists(device_path())) << "reads must not create the state file";
}

TEST_F(StandinTest, DeviceFileDefaultsToTmpdir) {
    // Found under ZEZEZ_TMPDIR with the default name, without setting ZEZEZ_DEVICE.
    device(R"({"messages": {"35": {"status": 20, "data": "wifi"}}})");
    daemon_answer answer;
    ASSERT_EQ(ReadFromDaemon(35, &answer), 1);
    EXPECT_STREQ(answer.data, "wifi");
}

TEST_F(StandinTest, DeviceVariableWinsOverTmpdir) {
    unsetenv("ZEZEZ_TMPDIR");
    setenv("ZEZEZ_DEVICE", (dir_ + "/elsewhere.json").c_str(), 1);
    daemon_standin_reset();
    // Only checks that an explicit device path wins; /tmp itself is not touched.
    write_text(dir_ + "/elsewhere.json", R"({"procedures": {"41": 20}})");
    EXPECT_EQ(CallRPC(41, nullptr, 0, 0), 20);
}

TEST_F(StandinTest, DeviceVariableAndRelativePaths) {
    std::filesystem::create_directory(dir_ + "/dev");
    std::filesystem::create_directory(dir_ + "/dev/out");
    setenv("ZEZEZ_DEVICE", (dir_ + "/dev/state.json").c_str(), 1);
    daemon_standin_reset();
    // The relative "journal" and "firmware_image" paths resolve against the directory of the state
    // file (dev/), not the working directory or ZEZEZ_TMPDIR, which is why the output lands in
    // dev/out.
    write_text(dir_ + "/dev/state.json",
               R"({"journal": "out/j.log", "firmware_image": "out/fw.bin",
                   "procedures": {"41": 20}})");
    EXPECT_EQ(CallRPC(41, nullptr, 0, 0), 20);
    EXPECT_EQ(send_chunk(1, "abc"), 20);
    EXPECT_EQ(read_text(dir_ + "/dev/out/fw.bin"), "abc");
    // One journal line for CallRPC 41 and one for the chunk.
    EXPECT_EQ(journal_lines("dev/out/j.log").size(), 2u);
    // Nothing may appear at the tmpdir default once ZEZEZ_DEVICE is set.
    EXPECT_FALSE(exists(device_path()));
}

TEST_F(StandinTest, AbsoluteJournalPath) {
    // The absolute path is used as it stands. It is built into the JSON here because dir_ differs
    // in every run.
    device(R"({"journal": ")" + dir_ + R"(/abs.log"})");
    // Its only effect here is to write one journal line.
    get_auth_state();
    EXPECT_EQ(journal_lines("abs.log").size(), 1u);
}

// ---- Messages ------------------------------------------------------------------

struct read_result {
    // Expected outcome of one read: return value, status and data, where null data means the
    // answer must hold nullptr.
    int result;
    int status;
    const char *data;
};

// One state of messages["9"] and the reads expected from it in order, since array entries are used
// up per read.
struct message_case {
    const char *name;
    const char *entry; // messages["9"]
    std::vector<read_result> reads;
};

class StandinMessages : public StandinTest, public ::testing::WithParamInterface<message_case> {};

TEST_P(StandinMessages, SuccessiveReads) {
    const message_case &c = GetParam();
    // Builds {"messages": {"9": <entry>}}; the entry is spliced in as raw JSON, so it may be any
    // value.
    device(std::string(R"({"messages": {"9": )") + c.entry + "}}");
    for (size_t i = 0; i < c.reads.size(); ++i) {
        // Reset before every read so an untouched answer is seen as -1/"untouched" rather than as
        // the previous read's result.
        daemon_answer answer{-1, const_cast<char *>("untouched")};
        SCOPED_TRACE("read " + std::to_string(i));
        EXPECT_EQ(ReadFromDaemon(9, &answer), c.reads[i].result);
        EXPECT_EQ(answer.status, c.reads[i].status);
        if (c.reads[i].data)
            EXPECT_STREQ(answer.data, c.reads[i].data);
        else
            EXPECT_EQ(answer.data, nullptr);
    }
}

// Array entries answer in turn and the last one repeats (Array: a, b, null, null). A null entry
// answers nothing but still uses up its turn (ArrayWithNoAnswer). An empty array behaves as
// unlisted. Missing status is 20, and non-string data comes back as compact JSON text.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinMessages,
    ::testing::Values(message_case{"Single",
                                   R"({"status": 20, "data": "one"})",
                                   {{1, 20, "one"}, {1, 20, "one"}, {1, 20, "one"}}},
                      message_case{"NullData", R"({"status": 5, "data": null})", {{1, 5, nullptr}}},
                      message_case{"MissingDataIsNull", R"({"status": 5})", {{1, 5, nullptr}}},
                      message_case{
                          "Array",
                          R"([{"status": 20, "data": "a"}, {"status": 21, "data": "b"},
                         {"status": 22, "data": null}])",
                          {{1, 20, "a"}, {1, 21, "b"}, {1, 22, nullptr}, {1, 22, nullptr}}},
                      message_case{"ArrayWithNoAnswer",
                                   R"([null, {"status": 20, "data": "late"}])",
                                   {{0, -1, "untouched"}, {1, 20, "late"}, {1, 20, "late"}}},
                      message_case{"Null", "null", {{0, -1, "untouched"}, {0, -1, "untouched"}}},
                      message_case{"EmptyArrayIsUnlisted", "[]", {{0, -1, "untouched"}}},
                      message_case{"StatusDefaultsTo20", R"({"data": "x"})", {{1, 20, "x"}}},
                      message_case{"JsonDataAsText",
                                   R"({"status": 20, "data": {"a": [1, "b"]}})",
                                   {{1, 20, R"({"a":[1,"b"]})"}}}),
    [](const ::testing::TestParamInfo<message_case> &param_info) { return param_info.param.name; });

// Each id keeps its own position in its array, so reading 2 does not advance 1: the interleaved
// reads get 1, 3, 2, 4.
TEST_F(StandinTest, MessageArraysCountPerId) {
    device(
        R"({"messages": {"1": [{"status": 1}, {"status": 2}], "2": [{"status": 3}, {"status": 4}]}})");
    daemon_answer answer;
    ReadFromDaemon(1, &answer);
    EXPECT_EQ(answer.status, 1);
    ReadFromDaemon(2, &answer);
    EXPECT_EQ(answer.status, 3);
    ReadFromDaemon(1, &answer);
    EXPECT_EQ(answer.status, 2);
    ReadFromDaemon(2, &answer);
    EXPECT_EQ(answer.status, 4);
}

// Return value 0 together with the preset answer shows an unlisted id writes nothing at all.
TEST_F(StandinTest, UnlistedMessageLeavesAnswer) {
    device(R"({"messages": {"1": {"status": 20, "data": "x"}}})");
    daemon_answer answer{3, const_cast<char *>("keep")};
    EXPECT_EQ(ReadFromDaemon(2, &answer), 0);
    EXPECT_EQ(answer.status, 3);
    EXPECT_STREQ(answer.data, "keep");
}

// A login/password pair to set and the status message 187 should then answer with.
struct identity_case {
    const char *name;
    const char *login;
    const char *password;
    bool set; // whether set_auth_data is called at all
    int status187;
};

class StandinIdentity : public StandinTest, public ::testing::WithParamInterface<identity_case> {};

// Message 187 is answered from the accounts whenever it is not itself listed. The data is always
// null, even over the preset "old". get_auth_state is 1 exactly when 187 would answer 20.
TEST_P(StandinIdentity, Message187AndAuthState) {
    const identity_case &c = GetParam();
    device(R"({"accounts": [{"login": "admin", "password": "mrkto"},
                            {"login": "user", "password": ""}]})");
    if (c.set) set_auth_data(c.login, c.password);
    daemon_answer answer{0, const_cast<char *>("old")};
    EXPECT_EQ(ReadFromDaemon(187, &answer), 1);
    EXPECT_EQ(answer.status, c.status187);
    EXPECT_EQ(answer.data, nullptr);
    EXPECT_EQ(get_auth_state(), c.status187 == 20 ? 1 : 0);
}

// Login and password must match the same account: a password of another account fails, as does a
// null for either one. An empty password matches an account whose password is empty.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinIdentity,
    ::testing::Values(identity_case{"Matches", "admin", "mrkto", true, 20},
                      identity_case{"EmptyPasswordMatches", "user", "", true, 20},
                      identity_case{"WrongPassword", "admin", "mrkt", true, 58},
                      identity_case{"PasswordOfOtherAccount", "user", "mrkto", true, 58},
                      identity_case{"UnknownLogin", "root", "mrkto", true, 58},
                      identity_case{"NullLogin", nullptr, "mrkto", true, 58},
                      identity_case{"NullPassword", "admin", nullptr, true, 58},
                      identity_case{"NoIdentity", nullptr, nullptr, false, 58}),
    [](const ::testing::TestParamInfo<identity_case> &param_info) {
        return param_info.param.name;
    });

// Each set_auth_data replaces the identity rather than adding to it, so the state follows the most
// recent call.
TEST_F(StandinTest, LastIdentityIsInForce) {
    device(R"({"accounts": [{"login": "admin", "password": "mrkto"}]})");
    set_auth_data("admin", "mrkto");
    EXPECT_EQ(get_auth_state(), 1);
    set_auth_data("anonymous", "xelbrandu");
    EXPECT_EQ(get_auth_state(), 0);
    set_auth_data("admin", "mrkto");
    EXPECT_EQ(get_auth_state(), 1);
}

// A listed message 187 is answered like any message, with its status and data, ignoring the
// accounts.
TEST_F(StandinTest, Listed187WinsOverIdentity) {
    device(R"({"accounts": [{"login": "admin", "password": "mrkto"}],
               "messages": {"187": {"status": 58, "data": "no"}}})");
    set_auth_data("admin", "mrkto");
    daemon_answer answer;
    EXPECT_EQ(ReadFromDaemon(187, &answer), 1);
    EXPECT_EQ(answer.status, 58);
    EXPECT_STREQ(answer.data, "no");
}

// ---- Procedures ----------------------------------------------------------------

struct procedure_case {
    // A "procedures" member, the procedure to call and the results expected from successive calls.
    const char *name;
    const char *procedures;
    int proc;
    std::vector<int> results;
};

class StandinProcedures : public StandinTest,
                          public ::testing::WithParamInterface<procedure_case> {};

TEST_P(StandinProcedures, SuccessiveCalls) {
    const procedure_case &c = GetParam();
    // Builds {"procedures": <procedures>} around the raw JSON of the case.
    device(std::string(R"({"procedures": )") + c.procedures + "}");
    for (size_t i = 0; i < c.results.size(); ++i)
        EXPECT_EQ(CallRPC(c.proc, nullptr, 0, 0), c.results[i]) << "call " << i;
}

// A number answers every call and an array answers in turn with its last value repeating (1, 2, 3,
// 3, 3). Unlisted procedures give 0 except 13, which gives 20. A listed 13 follows its list like
// any other.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinProcedures,
    ::testing::Values(procedure_case{"Int", R"({"41": 20})", 41, {20, 20, 20}},
                      procedure_case{"Negative", R"({"16": -3})", 16, {-3}},
                      procedure_case{"Array", R"({"19": [1, 2, 3]})", 19, {1, 2, 3, 3, 3}},
                      procedure_case{"UnlistedIsZero", R"({"41": 20})", 11, {0, 0}},
                      procedure_case{"Unlisted13Is20", R"({})", 13, {20, 20}},
                      procedure_case{"Listed13", R"({"13": [20, 7]})", 13, {20, 7, 7}}),
    [](const ::testing::TestParamInfo<procedure_case> &param_info) {
        return param_info.param.name;
    });

// Each procedure keeps its own position in its array, so the interleaved calls get 1, 5, 2, 6.
TEST_F(StandinTest, ProcedureArraysCountPerProcedure) {
    device(R"({"procedures": {"37": [1, 2], "38": [5, 6]}})");
    EXPECT_EQ(CallRPC(37, nullptr, 0, 0), 1);
    EXPECT_EQ(CallRPC(38, nullptr, 0, 0), 5);
    EXPECT_EQ(CallRPC(37, nullptr, 0, 0), 2);
    EXPECT_EQ(CallRPC(38, nullptr, 0, 0), 6);
}

// A first chunk (first_chunk 1) truncates the existing image before writing. Later chunks append
// to it.
TEST_F(StandinTest, FirmwareChunksAreAppended) {
    device(R"({"firmware_image": "fw.bin"})");
    write_text(dir_ + "/fw.bin", "stale image");
    EXPECT_EQ(send_chunk(1, "Hello, "), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "Hello, ");
    EXPECT_EQ(send_chunk(0, "firmware"), 20);
    EXPECT_EQ(send_chunk(0, "!"), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "Hello, firmware!");
    // A new upload starts a new image.
    EXPECT_EQ(send_chunk(1, "new"), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "new");
}

// Without a first chunk the existing image is kept and the data goes after it: "old+" + "more".
TEST_F(StandinTest, FirmwareAppendsToExistingImageWithoutFirstChunk) {
    device(R"({"firmware_image": "fw.bin"})");
    write_text(dir_ + "/fw.bin", "old+");
    EXPECT_EQ(send_chunk(0, "more"), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "old+more");
}

// The array gives results 20, 5, 20. The refused middle chunk is skipped but still uses up its
// turn, so "ccc" is accepted and appended straight after "aaa".
TEST_F(StandinTest, RefusedChunksAreNotWritten) {
    device(R"({"firmware_image": "fw.bin", "procedures": {"13": [20, 5, 20]}})");
    EXPECT_EQ(send_chunk(1, "aaa"), 20);
    EXPECT_EQ(send_chunk(0, "bbb"), 5);
    EXPECT_EQ(send_chunk(0, "ccc"), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "aaaccc");
}

// A refused first chunk does not truncate either, so the old image stays whole.
TEST_F(StandinTest, RefusedFirstChunkDoesNotEmptyImage) {
    device(R"({"firmware_image": "fw.bin", "procedures": {"13": 9}})");
    write_text(dir_ + "/fw.bin", "keep");
    EXPECT_EQ(send_chunk(1, "new"), 9);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "keep");
}

// The state file is the only entry in the directory: no image and, with no "journal" member, no
// journal.
TEST_F(StandinTest, NoFirmwareImageWritesNothing) {
    device("{}");
    EXPECT_EQ(send_chunk(1, "data"), 20);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(StandinTest, ChunkHeaderByteLayout) {
    device(R"({"firmware_image": "fw.bin", "journal": "journal.log"})");
    // first_chunk in host order, data_length big-endian, then the data and
    // bytes beyond data_length that are not part of the chunk.
    unsigned char message[8 + 5];
    // first_chunk is copied in host order, unlike the length.
    uint32_t first = 1;
    memcpy(message, &first, 4);
    // Big-endian 3, so only "xyz" is data. The two bytes after it are handed over but must not be
    // written.
    const unsigned char length_be[4] = {0x00, 0x00, 0x00, 0x03};
    memcpy(message + 4, length_be, 4);
    memcpy(message + 8, "xyzQQ", 5);
    // sizeof message is 13, and that length, not data_length, is what the journal records as the
    // third argument.
    EXPECT_EQ(CallRPC(13, message, sizeof message, 0), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "xyz");

    // A large length shows the byte order: 0x00000102 = 258.
    std::string data(258, 'd');
    // The second message is 8 + 258 = 266 bytes. first_chunk 0 makes it append after "xyz".
    std::vector<unsigned char> big(8 + data.size());
    uint32_t not_first = 0;
    memcpy(big.data(), &not_first, 4);
    const unsigned char big_be[4] = {0x00, 0x00, 0x01, 0x02};
    memcpy(big.data() + 4, big_be, 4);
    memcpy(big.data() + 8, data.data(), data.size());
    EXPECT_EQ(CallRPC(13, big.data(), static_cast<int>(big.size()), 0), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "xyz" + data);

    // The journal shows the chunk header decoded into first_chunk and data_length instead of the
    // raw bytes, and login and client are null because neither was set.
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"op":"CallRPC","args":[13,{"first_chunk":1,"data_length":3},13,0],)"
                        R"("login":null,"client":null})");
    EXPECT_EQ(lines[1], R"({"op":"CallRPC","args":[13,{"first_chunk":0,"data_length":258},266,0],)"
                        R"("login":null,"client":null})");
}

// The data written is the smaller of the claimed length and what the message length leaves after
// the 8-byte header: min(6, 12 - 8) = 4 bytes.
TEST_F(StandinTest, ChunkDataIsBoundedByMessageLength) {
    device(R"({"firmware_image": "fw.bin"})");
    std::vector<unsigned char> message = chunk_message(1, "abcdef");
    // The message claims 6 data bytes but only 4 are handed over.
    EXPECT_EQ(CallRPC(13, message.data(), 8 + 4, 0), 20);
    EXPECT_EQ(read_text(dir_ + "/fw.bin"), "abcd");
}

// ---- Objects: reads ------------------------------------------------------------

struct object_read_case {
    // An objects["7"] entry, the record size passed to ReadFromDaemonEx, and the expected answer
    // and records. Size is in bytes, 4 per field, so 8 means two fields per record.
    const char *name;
    const char *object; // objects["7"], or null for none
    int size;
    int status;
    const char *data;
    bool listed;
    std::vector<std::vector<const char *>> records;
};

class StandinObjectReads : public StandinTest,
                           public ::testing::WithParamInterface<object_read_case> {};

TEST_P(StandinObjectReads, RecordsAndAnswer) {
    const object_read_case &c = GetParam();
    // A null object leaves the member out entirely, giving the state file "{}".
    device(c.object ? std::string(R"({"objects": {"7": )") + c.object + "}}" : "{}");
    daemon_answer answer{-1, const_cast<char *>("untouched")};
    int out = -1;
    // The returned list holds count records of size/4 fields each; out receives the same count.
    daemon_records *list = ReadFromDaemonEx(7, c.size, &answer, &out);
    EXPECT_EQ(answer.status, c.status);
    if (c.data)
        EXPECT_STREQ(answer.data, c.data);
    else
        EXPECT_EQ(answer.data, nullptr);
    // For an unlisted object the list is null and out is 0, and the answer has already been
    // checked as status 0 with null data.
    if (!c.listed) {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(out, 0);
        return;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, static_cast<int32_t>(c.records.size()));
    EXPECT_EQ(out, list->count);
    // Width comes from the requested size, not from the records in the file; for example, size 12
    // gives 3 fields.
    size_t width = static_cast<size_t>(c.size / 4);
    for (size_t r = 0; r < c.records.size(); ++r) {
        ASSERT_EQ(c.records[r].size(), width);
        for (size_t f = 0; f < width; ++f) {
            const char *expected = c.records[r][f];
            // Fields are laid out record by record: with width 2, record 1 field 0 is fields[2].
            const char *actual = list->fields[r * width + f];
            SCOPED_TRACE("record " + std::to_string(r) + " field " + std::to_string(f));
            if (expected)
                EXPECT_STREQ(actual, expected);
            else
                EXPECT_EQ(actual, nullptr);
        }
    }
}

// Short records are padded with null and long ones cut to the width ("d", null, "extra" becomes
// "d", null). An empty record is all null. Non-string fields come back as JSON text (5 as "5",
// true as "true"). A missing "records" member gives an empty list, not null.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinObjectReads,
    ::testing::Values(
        object_read_case{"NotListed", nullptr, 8, 0, nullptr, false, {}},
        object_read_case{"NullIsNotListed", "null", 8, 0, nullptr, false, {}},
        object_read_case{"StatusDefaultsTo20",
                         R"({"records": [["a", "b"]]})",
                         8,
                         20,
                         nullptr,
                         true,
                         {{"a", "b"}}},
        object_read_case{"StatusAndData",
                         R"({"status": 12, "data": "{\"k\":1}", "records": []})",
                         8,
                         12,
                         "{\"k\":1}",
                         true,
                         {}},
        object_read_case{
            "NoRecordsIsEmptyList", R"({"status": 20, "data": "d"})", 8, 20, "d", true, {}},
        object_read_case{"MissingFieldsAreNull",
                         R"({"records": [["a", "b"], ["c"], ["d", null, "extra"], []]})",
                         8,
                         20,
                         nullptr,
                         true,
                         {{"a", "b"}, {"c", nullptr}, {"d", nullptr}, {nullptr, nullptr}}},
        object_read_case{"ExtraFieldsDropped",
                         R"({"records": [["a", "b", "c"], ["d", "e", "f"]]})",
                         4,
                         20,
                         nullptr,
                         true,
                         {{"a"}, {"d"}}},
        object_read_case{"WiderThanRecords",
                         R"({"records": [["a"]]})",
                         12,
                         20,
                         nullptr,
                         true,
                         {{"a", nullptr, nullptr}}},
        object_read_case{"NonTextFieldsAsText",
                         R"({"records": [[5, true]]})",
                         8,
                         20,
                         nullptr,
                         true,
                         {{"5", "true"}}}),
    [](const ::testing::TestParamInfo<object_read_case> &param_info) {
        return param_info.param.name;
    });

// The state file is loaded once and cached, so the second read ignores the rewrite. Only a reset,
// standing in for a new process, loads "after".
TEST_F(StandinTest, ReadsDoNotReload) {
    device(R"({"messages": {"1": {"status": 20, "data": "before"}}})");
    daemon_answer answer;
    ReadFromDaemon(1, &answer);
    EXPECT_STREQ(answer.data, "before");
    device(R"({"messages": {"1": {"status": 20, "data": "after"}}})");
    ReadFromDaemon(1, &answer);
    EXPECT_STREQ(answer.data, "before");
    daemon_standin_reset(); // a new process
    ReadFromDaemon(1, &answer);
    EXPECT_STREQ(answer.data, "after");
}

// Pointers handed out by earlier reads stay valid and unchanged after later writes. The first
// write replaces the data, and the second replaces record 0, yet the old data text, the old field
// and the old list count are all still intact.
TEST_F(StandinTest, HandedOutTextsOutliveChanges) {
    device(R"({"objects": {"3": {"data": "first", "records": [["r0"]]}}})");
    daemon_answer answer;
    int out;
    daemon_records *list = ReadFromDaemonEx(3, 4, &answer, &out);
    ASSERT_NE(list, nullptr);
    char *data = answer.data;
    char *field = list->fields[0];
    WriteToDaemonEx(3, -1, nullptr, 0, &answer, &out, "second");
    char *row[] = {const_cast<char *>("r9")};
    WriteToDaemonEx(3, 0, row, 4, &answer, &out, nullptr);
    EXPECT_STREQ(data, "first");
    EXPECT_STREQ(field, "r0");
    EXPECT_EQ(list->count, 1);
    EXPECT_STREQ(answer.data, "second");
}

// ---- Objects: writes and deletes -------------------------------------------------

struct object_write_case {
    // Initial "objects" member, call arguments and the expected member and answer afterwards.
    // Empty fields mean a null field array and size 0, which is the JSON form where extra becomes
    // the data.
    const char *name;
    const char *objects; // initial "objects" member
    int pos;
    std::vector<const char *> fields; // empty: the JSON form
    const char *extra;
    const char *expected; // "objects" member afterwards
    int status;
    const char *data;
};

class StandinObjectWrites : public StandinTest,
                            public ::testing::WithParamInterface<object_write_case> {};

TEST_P(StandinObjectWrites, ChangesState) {
    const object_write_case &c = GetParam();
    // The whole "objects" member comes from the case, so cases can start with no object 4 at all.
    device(std::string(R"({"objects": )") + c.objects + "}");
    std::vector<char *> fields;
    // Keeps the const strings alive in the case while giving the C signature the char* array it
    // expects.
    for (const char *f : c.fields) fields.push_back(const_cast<char *>(f));
    daemon_answer answer{-1, nullptr};
    int out = 0;
    // Size is 4 bytes per field, so two fields pass 8.
    WriteToDaemonEx(4, c.pos, c.fields.empty() ? nullptr : fields.data(),
                    static_cast<int>(fields.size() * 4), &answer, &out, c.extra);
    EXPECT_TRUE(json_same(member("objects"), c.expected));
    EXPECT_EQ(answer.status, c.status);
    if (c.data)
        EXPECT_STREQ(answer.data, c.data);
    else
        EXPECT_EQ(answer.data, nullptr);

    // The in-memory copy agrees with the file.
    json_t *expected = json_loads(c.expected, 0, nullptr);
    json_t *records = json_object_get(json_object_get(expected, "4"), "records");
    daemon_records *list = ReadFromDaemonEx(4, 8, &answer, &out);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, static_cast<int32_t>(json_array_size(records)));
    json_decref(expected);
}

// In field form a position of -1, or one at or past the end, appends (5 with one record still
// appends), and extra is ignored. A position inside the list replaces that record, even one with
// more fields. In JSON form the data is replaced and the records and status are kept, whatever the
// position, with a null extra storing null. A missing object or "records" member is created. The
// answer shows the stored status, 20 when none is stored, and the stored data.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinObjectWrites,
    ::testing::Values(
        object_write_case{
            "Append",
            R"({"4": {"status": 20, "data": "d", "records": [["a", "b"]]}})",
            -1,
            {"c", nullptr},
            "ignored",
            R"({"4": {"status": 20, "data": "d", "records": [["a", "b"], ["c", null]]}})",
            20,
            "d"},
        object_write_case{"Replace",
                          R"({"4": {"status": 11, "records": [["a", "b"], ["c", "d"]]}})",
                          1,
                          {"x", "y"},
                          nullptr,
                          R"({"4": {"status": 11, "records": [["a", "b"], ["x", "y"]]}})",
                          11,
                          nullptr},
        object_write_case{"ReplaceFirst",
                          R"({"4": {"records": [["a", "b", "c"]]}})",
                          0,
                          {"x", "y"},
                          nullptr,
                          R"({"4": {"records": [["x", "y"]]}})",
                          20,
                          nullptr},
        object_write_case{"AppendPastEnd",
                          R"({"4": {"records": [["a", "b"]]}})",
                          5,
                          {"e", "f"},
                          nullptr,
                          R"({"4": {"records": [["a", "b"], ["e", "f"]]}})",
                          20,
                          nullptr},
        object_write_case{"AppendAtEnd",
                          R"({"4": {"records": [["a", "b"]]}})",
                          1,
                          {"e", "f"},
                          nullptr,
                          R"({"4": {"records": [["a", "b"], ["e", "f"]]}})",
                          20,
                          nullptr},
        object_write_case{"CreateFieldForm",
                          R"({})",
                          -1,
                          {"n", nullptr},
                          nullptr,
                          R"({"4": {"records": [["n", null]]}})",
                          20,
                          nullptr},
        object_write_case{"RecordsCreated",
                          R"({"4": {"data": "x"}})",
                          0,
                          {"n", "m"},
                          nullptr,
                          R"({"4": {"data": "x", "records": [["n", "m"]]}})",
                          20,
                          "x"},
        object_write_case{
            "JsonForm",
            R"({"4": {"status": 13, "data": "old", "records": [["a", "b"]]}})",
            -1,
            {},
            "{\"new\":1}",
            R"({"4": {"status": 13, "data": "{\"new\":1}", "records": [["a", "b"]]}})",
            13,
            "{\"new\":1}"},
        object_write_case{"JsonFormNullExtra",
                          R"({"4": {"data": "old"}})",
                          2,
                          {},
                          nullptr,
                          R"({"4": {"data": null}})",
                          20,
                          nullptr},
        object_write_case{"CreateJsonForm",
                          R"({"9": {"data": "other"}})",
                          -1,
                          {},
                          "{}",
                          R"({"9": {"data": "other"}, "4": {"data": "{}"}})",
                          20,
                          "{}"}),
    [](const ::testing::TestParamInfo<object_write_case> &param_info) {
        return param_info.param.name;
    });

// With no state file the write creates one holding only the new object and returns 1. The second
// half shows that a write keeps every other member, including ones the write never touches.
TEST_F(StandinTest, WriteCreatesStateFileAndKeepsOtherMembers) {
    daemon_answer answer;
    int out;
    char *fields[] = {const_cast<char *>("v")};
    EXPECT_EQ(WriteToDaemonEx(2, -1, fields, 4, &answer, &out, nullptr), 1);
    EXPECT_TRUE(json_same(device_text(), R"({"objects": {"2": {"records": [["v"]]}}})"));
    EXPECT_EQ(answer.status, 20);

    // Reset so the next write is not served from the state this first write already cached.
    daemon_standin_reset();
    device(R"({"accounts": [{"login": "a", "password": "b"}], "procedures": {"41": 20}})");
    WriteToDaemonEx(2, -1, fields, 4, &answer, &out, nullptr);
    EXPECT_EQ(member("accounts"), R"([{"login":"a","password":"b"}])");
    EXPECT_EQ(member("procedures"), R"({"41":20})");
}

// The file is rewritten with two-space indentation and a final newline, compared byte for byte.
TEST_F(StandinTest, StateFileIsIndented) {
    daemon_answer answer;
    int out;
    WriteToDaemonEx(2, -1, nullptr, 0, &answer, &out, "x");
    EXPECT_EQ(device_text(),
              "{\n  \"objects\": {\n    \"2\": {\n      \"data\": \"x\"\n    }\n  }\n}\n");
}

// Writes reload the file under the lock before changing it, so records added meanwhile are kept
// and "c" lands third. The reloaded state then replaces the cache, which is why message 5, present
// only in the new file, is answered.
TEST_F(StandinTest, WriteReloadsUnderLock) {
    device(R"({"objects": {"1": {"records": [["a"]]}}})");
    daemon_answer answer;
    int out;
    ASSERT_NE(ReadFromDaemonEx(1, 4, &answer, &out), nullptr); // loads the state
    // Another process changes the file meanwhile.
    device(R"({"objects": {"1": {"records": [["a"], ["b"]]}}, "messages": {"5": {"status": 20}}})");
    char *fields[] = {const_cast<char *>("c")};
    WriteToDaemonEx(1, -1, fields, 4, &answer, &out, nullptr);
    EXPECT_EQ(member("objects"), R"({"1":{"records":[["a"],["b"],["c"]]}})");
    EXPECT_EQ(ReadFromDaemonEx(1, 4, &answer, &out)->count, 3);
    EXPECT_EQ(ReadFromDaemon(5, &answer), 1); // the reloaded state is in force
}

// Four child processes each append 20 records to the same object. If any write worked on stale
// state, records would be lost and the final count would fall short of 80.
TEST_F(StandinTest, ConcurrentWritersSeeEachOther) {
    device(R"({"objects": {"1": {"records": []}}})");
    const int processes = 4, writes = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child drops any state inherited through fork so its writes start from the file.
            daemon_standin_reset();
            for (int w = 0; w < writes; ++w) {
                std::string text = std::to_string(p) + "-" + std::to_string(w);
                char *fields[] = {const_cast<char *>(text.c_str())};
                daemon_answer answer;
                int out;
                WriteToDaemonEx(1, -1, fields, 4, &answer, &out, nullptr);
            }
            // _exit leaves the child without running the test framework's teardown or exit
            // handlers, which belong to the parent.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    daemon_answer answer;
    int out;
    // The parent has read nothing before this point, so its first load happens here, after every
    // child has exited.
    daemon_records *list = ReadFromDaemonEx(1, 4, &answer, &out);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, processes * writes);
}

// Which delete call to make and how, with the expected "objects" member and answer. The field form
// passes a single field "b" of size 4.
struct delete_case {
    const char *name;
    bool ex;
    bool field_form; // DeleteOnDaemonEx only
    int id;
    int pos;
    const char *expected; // "objects" afterwards
    int status;
    const char *data;
};

class StandinDeletes : public StandinTest, public ::testing::WithParamInterface<delete_case> {};

TEST_P(StandinDeletes, ChangesState) {
    const delete_case &c = GetParam();
    // Every case starts from the same three records; all_three below is this same object.
    device(R"({"objects": {"4": {"status": 11, "data": "d", "records": [["a"], ["b"], ["c"]]}}})");
    daemon_answer answer{-1, const_cast<char *>("untouched")};
    int out = 0;
    char *fields[] = {const_cast<char *>("b")};
    // Every form returns 1, whether or not anything was deleted or the object is listed.
    if (!c.ex)
        EXPECT_EQ(DeleteOnDaemon(c.id, c.pos, &answer, &out), 1);
    else if (c.field_form)
        EXPECT_EQ(DeleteOnDaemonEx(c.id, c.pos, fields, 4, &answer, &out, "add"), 1);
    else
        EXPECT_EQ(DeleteOnDaemonEx(c.id, c.pos, nullptr, 0, &answer, &out, "{\"x\":1}"), 1);
    EXPECT_TRUE(json_same(member("objects"), c.expected));
    EXPECT_EQ(answer.status, c.status);
    if (c.data)
        EXPECT_STREQ(answer.data, c.data);
    else
        EXPECT_EQ(answer.data, nullptr);
}

const char *const all_three =
    R"({"4": {"status": 11, "data": "d", "records": [["a"], ["b"], ["c"]]}})";

// A position inside the list removes that record, while a position past the end or -1 removes
// nothing. An unlisted id answers status 0 with null data. The Ex field form deletes by position,
// removing "c" at 2 even though "b" is passed. The Ex JSON form changes nothing but still answers
// with the stored status and data.
INSTANTIATE_TEST_SUITE_P(
    Standin, StandinDeletes,
    ::testing::Values(
        delete_case{"Middle", false, false, 4, 1,
                    R"({"4": {"status": 11, "data": "d", "records": [["a"], ["c"]]}})", 11, "d"},
        delete_case{"First", false, false, 4, 0,
                    R"({"4": {"status": 11, "data": "d", "records": [["b"], ["c"]]}})", 11, "d"},
        delete_case{"PastEnd", false, false, 4, 3, all_three, 11, "d"},
        delete_case{"MinusOne", false, false, 4, -1, all_three, 11, "d"},
        delete_case{"NotListed", false, false, 5, 0, all_three, 0, nullptr},
        delete_case{"ExFieldForm", true, true, 4, 2,
                    R"({"4": {"status": 11, "data": "d", "records": [["a"], ["b"]]}})", 11, "d"},
        delete_case{"ExFieldFormPastEnd", true, true, 4, 7, all_three, 11, "d"},
        delete_case{"ExFieldFormNotListed", true, true, 5, 0, all_three, 0, nullptr},
        delete_case{"ExJsonFormChangesNothing", true, false, 4, 0, all_three, 11, "d"},
        delete_case{"ExJsonFormNotListed", true, false, 5, 0, all_three, 0, nullptr}),
    [](const ::testing::TestParamInfo<delete_case> &param_info) { return param_info.param.name; });

// Deletes against a missing state file answer status 0 and do not create the file.
TEST_F(StandinTest, DeleteWithoutStateFileCreatesNothing) {
    char *fields_none[] = {nullptr};
    daemon_answer answer;
    int out;
    DeleteOnDaemon(3, 0, &answer, &out);
    EXPECT_EQ(answer.status, 0);
    DeleteOnDaemonEx(3, 0, fields_none, 0, &answer, &out, nullptr);
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(exists(device_path()));
}

// ---- Journal --------------------------------------------------------------------

TEST_F(StandinTest, JournalLines) {
    device(R"({"journal": "journal.log",
               "accounts": [{"login": "admin", "password": "secret-pw"}],
               "objects": {"8": {"records": [["a", "b"]]}}})");
    daemon_answer answer;
    int out;
    set_resident_client(1);
    set_auth_data("admin", "secret-pw");
    ReadFromDaemon(187, &answer);
    ReadFromDaemonEx(8, 8, &answer, &out);
    char *fields[] = {const_cast<char *>("x"), nullptr, const_cast<char *>("z")};
    WriteToDaemonEx(8, -1, fields, 12, &answer, &out, "add");
    WriteToDaemonEx(8, 2, nullptr, 0, &answer, &out, "{\"k\":\"v\"}");
    DeleteOnDaemon(8, 0, &answer, &out);
    DeleteOnDaemonEx(8, 1, fields, 8, &answer, &out, nullptr);
    DeleteOnDaemonEx(8, -1, nullptr, 0, &answer, &out, nullptr);
    set_resident_client(5);
    CallRPC(11, "/tmp/upload.bin", 0, 0);
    CallRPC(41, nullptr, 0, 0);
    CallRPCNonBlocking(20, "now");
    CallRPCNonBlocking(21, nullptr);
    set_auth_data(nullptr, "other-secret");
    get_auth_state();

    const std::vector<std::string> expected = {
        R"({"op":"set_resident_client","args":[1],"login":null,"client":null})",
        R"({"op":"set_auth_data","args":["admin"],"login":null,"client":1})",
        R"({"op":"ReadFromDaemon","args":[187],"login":"admin","client":1})",
        R"({"op":"ReadFromDaemonEx","args":[8,8],"login":"admin","client":1})",
        R"({"op":"WriteToDaemonEx","args":[8,-1,["x",null,"z"],12,"add"],"login":"admin","client":1})",
        R"({"op":"WriteToDaemonEx","args":[8,2,null,0,"{\"k\":\"v\"}"],"login":"admin","client":1})",
        R"({"op":"DeleteOnDaemon","args":[8,0],"login":"admin","client":1})",
        R"({"op":"DeleteOnDaemonEx","args":[8,1,["x",null],8,null],"login":"admin","client":1})",
        R"({"op":"DeleteOnDaemonEx","args":[8,-1,null,0,null],"login":"admin","client":1})",
        R"({"op":"set_resident_client","args":[5],"login":"admin","client":1})",
        R"({"op":"CallRPC","args":[11,"/tmp/upload.bin",0,0],"login":"admin","client":5})",
        R"({"op":"CallRPC","args":[41,null,0,0],"login":"admin","client":5})",
        R"({"op":"CallRPCNonBlocking","args":[20,"now"],"login":"admin","client":5})",
        R"({"op":"CallRPCNonBlocking","args":[21,null],"login":"admin","client":5})",
        R"({"op":"set_auth_data","args":[null],"login":"admin","client":5})",
        R"({"op":"get_auth_state","args":[],"login":null,"client":5})",
    };
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << "line " << i;

    // The journal ends with a newline. Passwords passed to set_auth_data reach neither the journal
    // nor the state file.
    std::string journal = read_text(dir_ + "/journal.log");
    EXPECT_EQ(journal.back(), '\n');
    EXPECT_EQ(journal.find("other-secret"), std::string::npos);
    // The password of the file's own account is there, but never one passed in.
    EXPECT_EQ(journal.find("secret-pw"), std::string::npos);
    EXPECT_EQ(device_text().find("other-secret"), std::string::npos);
}

// Procedure 13 with no message logs null in place of the header object.
TEST_F(StandinTest, JournalOfChunkWithoutData) {
    device(R"({"journal": "journal.log"})");
    EXPECT_EQ(CallRPC(13, nullptr, 0, 0), 20);
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"op":"CallRPC","args":[13,null,0,0],"login":null,"client":null})");
}

TEST_F(StandinTest, JournalKeyOrderAndEscaping) {
    device(R"({"journal": "journal.log"})");
    set_auth_data("we\"ird\\ \xC3\xA9", "pw");
    CallRPC(11, "line\nbreak", 0, 0);
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"op":"set_auth_data","args":["we\"ird\\ )"
                        "\xC3\xA9"
                        R"("],"login":null,"client":null})");
    EXPECT_EQ(lines[1], R"({"op":"CallRPC","args":[11,"line\nbreak",0,0],"login":"we\"ird\\ )"
                        "\xC3\xA9"
                        R"(","client":null})");
}

// Bytes that are not valid UTF-8 are replaced with the same replacement bytes in both the state
// file and the journal, so both stay valid JSON text.
TEST_F(StandinTest, InvalidUtf8IsReplaced) {
    device(R"({"journal": "journal.log"})");
    char *fields[] = {const_cast<char *>("ok\xFF")};
    daemon_answer answer;
    int out;
    WriteToDaemonEx(1, -1, fields, 4, &answer, &out, nullptr);
    EXPECT_EQ(member("objects"), "{\"1\":{\"records\":[[\"ok\xEF\xBF\xBD\"]]}}");
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[\"ok\xEF\xBF\xBD\"]"), std::string::npos);
}

// The journal is appended to, never truncated: the earlier line stays, then get_auth_state, then
// set_resident_client. Its client is null because the reset cleared the one-process state.
TEST_F(StandinTest, JournalAppendsAcrossProcesses) {
    device(R"({"journal": "journal.log"})");
    write_text(dir_ + "/journal.log", "earlier\n");
    get_auth_state();
    daemon_standin_reset();
    set_resident_client(5);
    std::vector<std::string> lines = journal_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[2], R"({"op":"set_resident_client","args":[5],"login":null,"client":null})");
}

// Without a "journal" member no journal is written anywhere, so the directory holds only the state
// file.
TEST_F(StandinTest, NoJournalWhenNotSet) {
    device(R"({"procedures": {"41": 20}})");
    CallRPC(41, nullptr, 0, 0);
    set_auth_data("a", "b");
    EXPECT_FALSE(exists(dir_ + "/journal.log"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              1);
}

// An unparsable file reads as empty, so message 1 is unlisted. A write still answers 20 but leaves
// the file byte for byte as it was.
TEST_F(StandinTest, UnparsableStateFileIsLeftAlone) {
    device("{not json");
    daemon_answer answer;
    int out;
    EXPECT_EQ(ReadFromDaemon(1, &answer), 0);
    char *fields[] = {const_cast<char *>("v")};
    WriteToDaemonEx(2, -1, fields, 4, &answer, &out, nullptr);
    EXPECT_EQ(device_text(), "{not json");
    EXPECT_EQ(answer.status, 20);
}

} // namespace
