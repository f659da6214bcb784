// The resident bridge: which daemon operation a resident request becomes
// (seen in the stand-in's journal) and the fragment it writes.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/resident.h"
#include "tests/unit_env.h"

namespace {

using param_list = std::vector<std::pair<const char *, const char *>>;

// Fixture for the resident requests. query() adds its pairs to whatever params already holds and
// returns what resident_query() writes to standard output. A test that runs several requests
// clears params first, or pairs from an earlier request are still present.
class Resident : public ::testing::Test {
  protected:
    // The member env is constructed before this body runs, so every test starts with a fresh batch
    // budget in a set-up environment. Tests that want more than one batch call
    // begin_resident_batch() again themselves.
    Resident() { begin_resident_batch(); }
    unit_env env;
    std::string query(const param_list &list) {
        // set_param only adds or replaces keys. A key left over from an earlier query stays unless
        // params is cleared.
        for (const auto &p : list) set_param(params, p.first, p.second);
        return unit_env::capture([] { resident_query(); });
    }
};

// Each row gives the request parameters, the device's answers, the exact reply and the daemon
// operations expected in the journal. The device JSON maps "procedures" ids to call results,
// "objects" ids to status, data and records, and "messages" ids to status and data. A row with no
// operation expects "\"status\":0".
TEST_F(Resident, OperationRules) {
    struct Case {
        const char *what;
        param_list params;
        const char *device;
        const char *reply;
        std::vector<std::string> calls;
    };
    // Object 5 answers status 20 with null data and no records, so the reply of a change to it is
    // the status alone.
    const char *object5 = R"({"objects": {"5": {"status": 20, "data": null, "records": []}}})";
    // The size argument of a field operation is four bytes per field: struct_size 1 gives 4, 2
    // gives 8, 3 gives 12. 536870912 fields would need 2147483648 bytes, one more than a 32-bit
    // int holds, so that row expects no operation. res_buf is split on '|'. Empty pieces and
    // pieces past the end of the text are sent as null, up to struct_size. A position that is not
    // given goes out as -1. A resident text doubles each '%' in the reply.
    const Case cases[] = {
        {"nothing", {}, "{}", "\"status\":0", {}},
        {"config_id absent, cmd absent",
         {{"res_buf", "x"}, {"res_json", ""}},
         "{}",
         "\"status\":0",
         {}},
        {"non-blocking call",
         {{"res_cmd", "7"}, {"res_cmd_type", "nbl"}, {"res_buf", "x"}},
         R"({"procedures": {"7": 3}})",
         "\"status\":20",
         {R"({"op":"CallRPCNonBlocking","args":[7,"x"]})"}},
        {"non-blocking call without buf",
         {{"res_cmd", "7"}, {"res_cmd_type", "nbl"}},
         "{}",
         "\"status\":20",
         {R"({"op":"CallRPCNonBlocking","args":[7,null]})"}},
        {"blocking call, its result is the status",
         {{"res_cmd", "7"}, {"res_buf", "abc"}},
         R"({"procedures": {"7": 33}})",
         "\"status\":33",
         {R"({"op":"CallRPC","args":[7,"abc",0,0]})"}},
        {"a call never has a resident text",
         {{"res_cmd", "7"}, {"res_json", ""}},
         R"({"procedures": {"7": 20}})",
         "\"status\":20",
         {R"({"op":"CallRPC","args":[7,null,0,0]})"}},
        {"config_id without action",
         {{"res_config_id", "5"}, {"res_cmd", "7"}, {"res_json", ""}},
         object5,
         "\"status\":0",
         {}},
        {"JSON write escapes < and > only",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_data_type", "json"},
          {"res_buf", "<b>&amp;</b>"}},
         object5,
         "\"status\":20",
         {R"({"op":"WriteToDaemonEx","args":[5,-1,null,0,"&lt;b&gt;&amp;&lt;/b&gt;"]})"}},
        {"JSON write answers the daemon's text with res_json",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_data_type", "json"},
          {"res_json", ""},
          {"res_pos", "2"},
          {"res_buf", "{\"v\":\"5%\"}"}},
         object5,
         "\"status\":20,\n\"config_id\": 5,\n\"resident\": {\"v\":\"5%%\"}",
         {R"({"op":"WriteToDaemonEx","args":[5,2,null,0,"{\"v\":\"5%\"}"]})"}},
        {"JSON delete sends buf unescaped",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_data_type", "json"},
          {"res_pos", "3"},
          {"res_buf", "<b>"}},
         object5,
         "\"status\":20",
         {R"({"op":"DeleteOnDaemonEx","args":[5,3,null,0,"<b>"]})"}},
        {"read without struct_size",
         {{"res_config_id", "9"}, {"res_config_action", "0"}, {"res_json", ""}},
         R"({"messages": {"9": {"status": 20, "data": "[]"}}})",
         "\"status\":0",
         {}},
        {"JSON path with another action",
         {{"res_config_id", "5"},
          {"res_config_action", "1"},
          {"res_data_type", "json"},
          {"res_json", ""}},
         object5,
         "\"status\":0",
         {}},
        {"field write without struct_size",
         {{"res_config_id", "5"}, {"res_config_action", "3"}, {"res_buf", "a"}},
         object5,
         "\"status\":0",
         {}},
        {"delete without delex, buf ignored",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_struct_size", "2"},
          {"res_pos", "1"},
          {"res_buf", "a|b"}},
         object5,
         "\"status\":20",
         {R"({"op":"DeleteOnDaemon","args":[5,1]})"}},
        {"delete with delex but no buf",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_struct_size", "2"},
          {"res_delex", ""}},
         object5,
         "\"status\":0",
         {}},
        {"field delete",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_struct_size", "2"},
          {"res_delex", ""},
          {"res_addition", "add"},
          {"res_buf", "a|b"}},
         object5,
         "\"status\":20",
         {R"({"op":"DeleteOnDaemonEx","args":[5,-1,["a","b"],8,"add"]})"}},
        {"field write, empty piece is null",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "3"},
          {"res_buf", "x||z"}},
         object5,
         "\"status\":20",
         {R"({"op":"WriteToDaemonEx","args":[5,-1,["x",null,"z"],12,null]})"}},
        {"fields after the last piece are missing",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "3"},
          {"res_buf", "a"}},
         object5,
         "\"status\":20",
         {R"({"op":"WriteToDaemonEx","args":[5,-1,["a",null,null],12,null]})"}},
        {"empty buf is one empty piece",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "1"},
          {"res_buf", ""}},
         object5,
         "\"status\":20",
         {R"({"op":"WriteToDaemonEx","args":[5,-1,[null],4,null]})"}},
        {"trailing bar makes a last empty piece",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "3"},
          {"res_buf", "a|b|"}},
         object5,
         "\"status\":20",
         {R"({"op":"WriteToDaemonEx","args":[5,-1,["a","b",null],12,null]})"}},
        {"record size beyond an int: no operation",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "536870912"},
          {"res_buf", "a"}},
         object5,
         "\"status\":0",
         {}},
        {"read of records",
         {{"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", "2"}},
         object5,
         "\"status\":20,\n\"records\": [\n]\n",
         {R"({"op":"ReadFromDaemonEx","args":[5,8]})"}},
        {"read with res_json",
         {{"res_config_id", "9"},
          {"res_config_action", "0"},
          {"res_struct_size", "1"},
          {"res_json", ""}},
         R"({"messages": {"9": {"status": 20, "data": "[\"50%\"]"}}})",
         "\"status\":20,\n\"config_id\": 9,\n\"resident\": [\"50%%\"]",
         {R"({"op":"ReadFromDaemon","args":[9]})"}},
    };
    // Each row sets its own device answers and clears params. The expected calls are only this
    // row's, so the journal must start empty after each set_device.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        env.set_device(c.device);
        json_object_clear(params);
        EXPECT_EQ(query(c.params), c.reply);
        EXPECT_EQ(env.calls(), c.calls);
    }
}

// 65 fields of one record are all sent. With four bytes each, the size argument is 65 * 4 = 260.
TEST_F(Resident, SixtyFivePiecesReachTheDaemon) {
    std::string buf, expected = "[";
    for (int i = 0; i < 65; i++) {
        // Only the first piece goes without a leading bar, so buf reads "0|1|...|64". expected
        // lists the same numbers as JSON strings.
        buf += (i ? "|" : "") + std::to_string(i);
        expected += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    }
    expected += "]";
    query({{"res_config_id", "5"},
           {"res_config_action", "3"},
           {"res_struct_size", "65"},
           {"res_buf", buf.c_str()}});
    // Exactly one operation is expected, so the 65 pieces go in a single write.
    ASSERT_EQ(env.calls().size(), 1u);
    EXPECT_EQ(env.calls()[0],
              R"({"op":"WriteToDaemonEx","args":[5,-1,)" + expected + ",260,null]}");
}

// Object 1 is read from the answer_connections snapshot while its status is 20, without a daemon
// operation. With another status, the device is read afresh.
TEST_F(Resident, ObjectOneComesFromTheSnapshot) {
    // The device holds different data for message 1, so the reply shows which source answered.
    env.set_device(R"({"messages": {"1": {"status": 20, "data": "{\"fresh\":1}"}}})");
    answer_connections.status = 20;
    // data is a char pointer, and the literal is only read here.
    answer_connections.data = const_cast<char *>("{\"load\":\"5%\"}");
    param_list read1 = {{"res_config_id", "1"},
                        {"res_config_action", "0"},
                        {"res_struct_size", "0"},
                        {"res_json", ""}};
    // The '%' of the snapshot text is doubled, as for any resident text.
    EXPECT_EQ(query(read1), "\"status\":20,\n\"config_id\": 1,\n\"resident\": {\"load\":\"5%%\"}");
    EXPECT_TRUE(env.calls().empty());

    // A snapshot that failed is not reused.
    answer_connections.status = 58;
    // Status 58 makes the read go to the device: its text comes back and one ReadFromDaemon is
    // journalled.
    EXPECT_EQ(query(read1), "\"status\":20,\n\"config_id\": 1,\n\"resident\": {\"fresh\":1}");
    EXPECT_EQ(env.calls(), std::vector<std::string>{R"({"op":"ReadFromDaemon","args":[1]})"});
}

// Each answer to message 9, read with action 4 and res_json. Statuses 11, 12, 13 and 20 carry
// their text, even an empty one. Status 21 or null data gives the status alone. A JSON null answer
// counts as no answer and gives status 0.
TEST_F(Resident, ResidentTextOnlyWithItsStatuses) {
    struct Case {
        const char *message; // answer to message 9
        const char *reply;
    };
    const Case cases[] = {
        {R"({"status": 12, "data": "[1]"})",
         "\"status\":12,\n\"config_id\": 9,\n\"resident\": [1]"},
        {R"({"status": 11, "data": "x"})", "\"status\":11,\n\"config_id\": 9,\n\"resident\": x"},
        {R"({"status": 13, "data": ""})", "\"status\":13,\n\"config_id\": 9,\n\"resident\": "},
        {R"({"status": 21, "data": "[1]"})", "\"status\":21"},
        {R"({"status": 20, "data": null})", "\"status\":20"},
        {"null", "\"status\":0"}, // the daemon gave no answer
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The row's text becomes member "9" of "messages", so "null" makes the answer itself JSON
        // null.
        env.set_device(std::string(R"({"messages": {"9": )") + c.message + "}}");
        json_object_clear(params);
        EXPECT_EQ(query({{"res_config_id", "9"},
                         {"res_config_action", "4"},
                         {"res_struct_size", "0"},
                         {"res_json", ""}}),
                  c.reply);
    }
}

// A record is written as a script object of val0, val1, ... Records are separated by ",\n", and
// the list closes with "]\n". A null value is written as null. A field count of zero or below
// gives "{}". Values keep '%' as it is, get script string escapes, and pass UTF-8 unchanged.
TEST_F(Resident, RecordsForm) {
    struct Case {
        const char *what;
        const char *records; // JSON records of object 5, or null for an unlisted object
        const char *struct_size;
        const char *reply;
    };
    const Case cases[] = {
        {"records with a missing value", R"([["a","b"],["c",null],["d","e"]])", "2",
         "\"status\":20,\n\"records\": [\n{val0:\"a\", val1:\"b\"},\n{val0:\"c\", val1:null},\n"
         "{val0:\"d\", val1:\"e\"}]\n"},
        {"one record", R"([["a","b"]])", "2",
         "\"status\":20,\n\"records\": [\n{val0:\"a\", val1:\"b\"}]\n"},
        {"empty list", "[]", "2", "\"status\":20,\n\"records\": [\n]\n"},
        {"no list at all", nullptr, "2", "\"status\":0"},
        {"zero fields", R"([["a"],["b"]])", "0", "\"status\":20,\n\"records\": [\n{},\n{}]\n"},
        {"negative field count", R"([["a"]])", "-1", "\"status\":20,\n\"records\": [\n{}]\n"},
        {"percent not doubled in records", R"([["5%"]])", "1",
         "\"status\":20,\n\"records\": [\n{val0:\"5%\"}]\n"},
        {"values escaped as script strings", R"([["q\"b\\n\nr\rt\t\u0001"]])", "1",
         "\"status\":20,\n\"records\": [\n{val0:\"q\\\"b\\\\n\\nr\\rt\\t\\u0001\"}]\n"},
        {"UTF-8 passes unchanged", R"([["Größe <b>"]])", "1",
         "\"status\":20,\n\"records\": [\n{val0:\"Größe <b>\"}]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without records, object 5 is not listed at all, and the read answers status 0.
        env.set_device(c.records
                           ? std::string(R"({"objects": {"5": {"records": )") + c.records + "}}}"
                           : "{}");
        json_object_clear(params);
        EXPECT_EQ(query({{"res_config_id", "5"},
                         {"res_config_action", "1"},
                         {"res_struct_size", c.struct_size}}),
                  c.reply);
    }
}

// The printers called directly. Without records only the status is printed. print_js_object writes
// null for a null field and "{}" for zero fields.
TEST_F(Resident, PrintersOnTheirOwn) {
    daemon_answer answer;
    answer.status = 20;
    EXPECT_EQ(unit_env::capture([&] { print_resident_response(nullptr, 2, &answer); }),
              "\"status\":20");
    // A default daemon_records has no storage. With a count of 3 the list is still opened and
    // closed, but no record is written.
    daemon_records none; // null storage with a count writes no record
    none.count = 3;
    EXPECT_EQ(unit_env::capture([&] { print_resident_response(&none, 2, &answer); }),
              "\"status\":20,\n\"records\": [\n]\n");
    // The arrays give the char pointers that print_js_object takes.
    char a[] = "a", c[] = "c";
    char *fields[] = {a, nullptr, c};
    EXPECT_EQ(unit_env::capture([&] { print_js_object(fields, 3); }),
              "{val0:\"a\", val1:null, val2:\"c\"}");
    EXPECT_EQ(unit_env::capture([&] { print_js_object(fields, 0); }), "{}");
}

// The text under "list" in the answer to message 130 is written to syslog.txt in the tmp dir, as
// the daemon sent it. When "list" is not a string, or the data is not JSON, the file is left
// empty. In every case the reply is the resident text.
TEST_F(Resident, LogObjectIsSavedForExport) {
    // The test writes and unlinks files in the tmp dir, so it runs only where that dir is not the
    // shared /tmp/.
    if (strcmp(tmp_dir(), "/tmp/") == 0) GTEST_SKIP() << "the tmp dir is the system's";
    std::string log = env.tmp_file("syslog.txt");
    param_list read130 = {{"res_config_id", "130"},
                          {"res_config_action", "0"},
                          {"res_struct_size", "0"},
                          {"res_json", ""}};
    struct Case {
        const char *data; // text of message 130
        const char *file;
    };
    const Case cases[] = {
        {R"({"list": "boot 100%\nup"})", "boot 100%\nup"},
        {R"({"list": 5})", ""},
        {"not json", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        // This builds {"messages": {"130": {"status": 20, "data": <row text>}}}, so the row's text
        // arrives as a JSON string.
        json_t *device = json_pack("{s{s{siss}}}", "messages", "130", "status", 20, "data", c.data);
        char *text = json_dumps(device, 0);
        env.set_device(text);
        free(text);
        json_decref(device);
        json_object_clear(params);
        // The file starts with other content, so the test sees it replaced, even by an empty text.
        write_file(log, "old log");
        std::string doubled;
        // The wire form doubles each '%': "boot 100%\nup" is expected as "boot 100%%\nup". The
        // file keeps a single '%'.
        for (const char *p = c.data; *p; p++) doubled += *p == '%' ? "%%" : std::string(1, *p);
        // "%%" on the wire, the daemon's own text in the file.
        EXPECT_EQ(query(read130), "\"status\":20,\n\"config_id\": 130,\n\"resident\": " + doubled);
        EXPECT_EQ(read_file(log), c.file);
    }

    // With the file removed, the read creates it anew. The mask keeps only the permission bits,
    // which must be 0600.
    unlink(log.c_str());
    env.set_device(R"({"messages": {"130": {"status": 20, "data": "{\"list\":\"x\"}"}}})");
    query(read130);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link under that name is not followed.
    std::string target = env.dev.tmp() + "/target";
    // A link named syslog.txt points to a file holding "keep". The reply still comes, and the
    // target must be left unchanged.
    write_file(target, "keep");
    unlink(log.c_str());
    ASSERT_EQ(symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(query(read130),
              "\"status\":20,\n\"config_id\": 130,\n\"resident\": {\"list\":\"x\"}");
    EXPECT_EQ(read_file(target), "keep");
    unlink(log.c_str());
}

// Pieces "0|1|...|n-1".
std::string pieces(int n) {
    std::string buf;
    for (int i = 0; i < n; i++) buf += (i ? "|" : "") + std::to_string(i);
    return buf;
}

// Records of MAX_RECORD_FIELDS fields, and more than 64 of them, work as any
// other; one field or piece more, or a JSON text longer than what a batch may
// send once escaped, makes no daemon operation.
TEST_F(Resident, BoundsOfOneRequest) {
    const std::string widest = std::to_string(MAX_RECORD_FIELDS);
    const std::string wider = std::to_string(MAX_RECORD_FIELDS + 1);
    const std::string most_pieces = pieces(MAX_RECORD_FIELDS);
    const std::string more_pieces = pieces(MAX_RECORD_FIELDS + 1);
    const std::string two_hundred = pieces(200);
    // Each '<' escapes to the 4 bytes "&lt;", so N / 4 of them escape to at most N bytes, N being
    // MAX_BATCH_TEXT. The added '>' escapes to 4 bytes more, past N, whatever N % 4 is.
    const std::string most_lt(MAX_BATCH_TEXT / 4, '<');
    const std::string more_lt = most_lt + ">";
    // Reading the widest record gives "a" for the first field and null for every other field up to
    // MAX_RECORD_FIELDS.
    std::string widest_record = "\"status\":20,\n\"records\": [\n{val0:\"a\"";
    for (int i = 1; i < MAX_RECORD_FIELDS; i++)
        widest_record += ", val" + std::to_string(i) + ":null";
    widest_record += "}]\n";
    struct Case {
        const char *what;
        param_list params;
        std::string reply;
        size_t calls;
    };
    // A read or write with a struct_size one above MAX_RECORD_FIELDS is refused with no operation.
    // So is a delete by position with that struct_size. A delete by pieces is bounded by the
    // number of pieces, not by its struct_size of 6.
    const Case cases[] = {
        {"read of the widest record",
         {{"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", widest.c_str()}},
         widest_record,
         1},
        {"read of a wider one",
         {{"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", wider.c_str()}},
         "\"status\":0",
         0},
        {"write of 200 fields",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "200"},
          {"res_buf", two_hundred.c_str()}},
         "\"status\":20",
         1},
        {"write of a wider record",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", wider.c_str()},
          {"res_buf", "a"}},
         "\"status\":0",
         0},
        {"delete by the most pieces",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_delex", ""},
          {"res_struct_size", "6"},
          {"res_buf", most_pieces.c_str()}},
         "\"status\":20",
         1},
        {"delete by a piece more",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_delex", ""},
          {"res_struct_size", "6"},
          {"res_buf", more_pieces.c_str()}},
         "\"status\":0",
         0},
        {"delete by position ignores the bound of a wider record",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_struct_size", wider.c_str()},
          {"res_pos", "0"}},
         "\"status\":0",
         0},
        {"JSON write of a batch's text, escaped",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_data_type", "json"},
          {"res_buf", most_lt.c_str()}},
         "\"status\":20",
         1},
        {"JSON write of a byte more",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_data_type", "json"},
          {"res_buf", more_lt.c_str()}},
         "\"status\":0",
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin_resident_batch();
        // Each row begins its own batch, so no row spends the budget of another.
        env.set_device(R"({"objects": {"5": {"status": 20, "records": [["a"]]}}})");
        json_object_clear(params);
        EXPECT_EQ(query(c.params), c.reply);
        EXPECT_EQ(env.calls().size(), c.calls);
    }
    // The 200 fields reach the daemon in full.
    begin_resident_batch();
    // With no objects listed the write still reaches the daemon, which the test needs in order to
    // read the call.
    env.set_device("{}");
    json_object_clear(params);
    query({{"res_config_id", "5"},
           {"res_config_action", "3"},
           {"res_struct_size", "200"},
           {"res_buf", two_hundred.c_str()}});
    ASSERT_EQ(env.calls().size(), 1u);
    const std::string call = env.calls()[0];
    // 200 fields at four bytes each give the size 800, after the last two pieces "198" and "199".
    EXPECT_EQ(call.substr(call.size() - 24), ",\"198\",\"199\"],800,null]}");
}

// The requests of one batch share its fields: a read that overruns what is
// left answers as one never made and leaves nothing for the next ones, while
// texts have their own budget; the next batch starts whole.
TEST_F(Resident, BatchSharesItsFields) {
    // Object 5 holds three one-field records. Message 9 holds a short text, for a read that spends
    // texts, not fields.
    env.set_device(R"({"objects": {"5": {"status": 20, "records": [["a"], ["b"], ["c"]]}},
                      "messages": {"9": {"status": 20, "data": "[1]"}}})");
    const std::string widest = std::to_string(MAX_RECORD_FIELDS);
    const param_list read_wide = {
        {"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", widest.c_str()}};
    // Each read of the widest records spends three records times MAX_RECORD_FIELDS fields from the
    // batch.
    const long per_read = 3 * MAX_RECORD_FIELDS;
    const long answered = MAX_BATCH_FIELDS / per_read;
    // A remainder above zero means that the next read still has fields left to be asked for, but
    // fewer than it needs.
    ASSERT_GT(MAX_BATCH_FIELDS % per_read, 0) << "the last read must be asked and overrun";
    for (long i = 0; i < answered; i++)
        ASSERT_EQ(query(read_wide).rfind("\"status\":20,\n\"records\": [\n{val0:\"a\"", 0), 0u)
            << "read " << i;
    // From here on the journal shows only the operations of the refused reads.
    env.dev.clear_journal();
    for (const char *what : {"asked, and too much", "not asked"}) {
        const std::string reply = query(read_wide);
        // A reply of "\"status\":0" is shorter than 60 bytes, so this is still an exact
        // comparison, while a failing reply is shown only by its beginning.
        EXPECT_EQ(reply.substr(0, 60), "\"status\":0") << what;
    }
    // With struct_size 0 the read still fails: each of the three records counts one field, and
    // none is left.
    EXPECT_EQ(query({{"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", "0"}}),
              "\"status\":0"); // a record counts a field even without any
    EXPECT_EQ(env.calls().size(), 2u);
    // Fields are spent, but texts have a budget of their own, so a resident text is still
    // answered.
    EXPECT_EQ(query({{"res_config_id", "9"},
                     {"res_config_action", "1"},
                     {"res_struct_size", "0"},
                     {"res_json", ""}}),
              "\"status\":20,\n\"config_id\": 9,\n\"resident\": [1]");
    // A new batch restores the whole field budget. params is cleared because the previous query
    // added res_json.
    begin_resident_batch();
    json_object_clear(params);
    EXPECT_EQ(query(read_wide).rfind("\"status\":20,", 0), 0u);
}

// Changes spend the batch's fields too: the fields they name or the pieces
// they send, whichever are more.
TEST_F(Resident, ChangesSpendTheBatchFields) {
    const std::string widest = std::to_string(MAX_RECORD_FIELDS);
    const std::string most_pieces = pieces(MAX_RECORD_FIELDS);
    struct Case {
        const char *what;
        const char *struct_size;
        const char *buf;
    };
    const Case cases[] = {
        {"widest records", widest.c_str(), "a"},
        {"most pieces", "1", most_pieces.c_str()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin_resident_batch();
        env.set_device(R"({"objects": {"5": {}}})");
        json_object_clear(params);
        const param_list write = {{"res_config_id", "5"},
                                  {"res_config_action", "3"},
                                  {"res_struct_size", c.struct_size},
                                  {"res_buf", c.buf}};
        // The loop runs at most most + 1 queries. A budget that never ran out would end with
        // answered one above most and fail the check.
        long answered = 0;
        const long most = MAX_BATCH_FIELDS / MAX_RECORD_FIELDS;
        while (answered <= most && query(write) == "\"status\":20") answered++;
        EXPECT_EQ(answered, most);
        // The refused write makes no operation, so the calls match the answered writes.
        EXPECT_EQ(env.calls().size(), static_cast<size_t>(answered));
    }
}

// Texts sent and received share a batch's text budget. Each row runs three
// times in one batch, with texts of more than half the budget: a read that
// overruns it answers as one never made, and no object is asked for after
// it; a change that overruns it stands, with its status and without its
// text; a text too long to send is not sent.
TEST_F(Resident, BatchSharesItsTexts) {
    // half is MAX_BATCH_TEXT / 2 + 1 bytes, so two of them overrun the budget. With a budget of
    // 10, half is 6, and 12 > 10.
    const std::string half(MAX_BATCH_TEXT / 2 + 1, 't');
    // This JSON member gives message 9, and some versions of object 5, the long text as data.
    const std::string long_data = R"("data": ")" + half + R"(")";
    const std::string read_reply = "\"status\":20,\n\"config_id\": 9,\n\"resident\": " + half;
    const std::string record_reply = "\"status\":20,\n\"records\": [\n{val0:\"" + half + "\"}]\n";
    const std::string ok = "\"status\":20", none = "\"status\":0";
    struct Case {
        const char *what;
        std::string objects; // members of "objects"
        param_list params;
        std::string replies[3];
        size_t calls;
    };
    const Case cases[] = {
        {"JSON read of a long text",
         "",
         {{"res_config_id", "9"},
          {"res_config_action", "1"},
          {"res_struct_size", "0"},
          {"res_json", ""}},
         {read_reply, none, none},
         2},
        {"read of a long value",
         R"("5": {"records": [[")" + half + R"("]]})",
         {{"res_config_id", "5"}, {"res_config_action", "1"}, {"res_struct_size", "1"}},
         {record_reply, none, none},
         2},
        {"delete answered with a long text",
         R"("5": {)" + long_data + "}",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_struct_size", "1"},
          {"res_pos", "0"}},
         {ok, ok, none},
         2},
        {"field write answered with a long text",
         R"("5": {)" + long_data + "}",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "1"},
          {"res_buf", "a"}},
         {ok, ok, none},
         2},
        {"JSON write of a long text, answered with it",
         R"("5": {})",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_data_type", "json"},
          {"res_json", ""},
          {"res_buf", half.c_str()}},
         {ok, none, none},
         1},
        {"field write of a long value",
         R"("5": {})",
         {{"res_config_id", "5"},
          {"res_config_action", "3"},
          {"res_struct_size", "1"},
          {"res_buf", half.c_str()}},
         {ok, none, none},
         1},
        {"JSON delete of a long text",
         R"("5": {})",
         {{"res_config_id", "5"},
          {"res_config_action", "2"},
          {"res_data_type", "json"},
          {"res_buf", half.c_str()}},
         {ok, none, none},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        begin_resident_batch();
        // Every row's device also answers procedure 7 and message 9 with the long text.
        env.set_device(R"({"procedures": {"7": 20}, "objects": {)" + c.objects +
                       R"(}, "messages": {"9": {"status": 20, )" + long_data + "}}}");
        // The three replies of a row show the first request in budget, the second overrunning it,
        // and the third after it.
        for (const std::string &expected : c.replies) {
            json_object_clear(params);
            const std::string reply = query(c.params);
            // Compared whole, shown by their beginnings.
            EXPECT_TRUE(reply == expected) << reply.substr(0, 60);
        }
        EXPECT_EQ(env.calls().size(), c.calls);
    }
    // Procedures carry no text back: they go on once the texts are spent.
    json_object_clear(params);
    // params is cleared, so only res_cmd is sent. A procedure call is still answered once the last
    // batch has spent its texts.
    EXPECT_EQ(query({{"res_cmd", "7"}}), ok);
}

} // namespace
