#include "cgi/device.h"

#include <stdlib.h>
#include <string.h>
#include <jansson.h>

#include "core/json_text.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/params.h"

namespace {

constexpr int MSG_DEVICE_VERSION = 67;
constexpr const char *DEFAULT_LANGUAGE = "tur";

struct json_ref {
    json_t *p;
    explicit json_ref(json_t *owned) : p(owned) {}
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
    ~json_ref() { json_decref(p); }
};

// The last text of the version record and what it parsed to: a request reads
// the record up to three times, mostly with the very same text, and its users
// only read the object.
struct parsed_record {
    char *text = nullptr;
    json_t *doc = nullptr;
};
parsed_record last_record;

// The version record (message 67) parsed, or null unless it was read with
// status 20 and parses.
json_t *read_version_record(bool *answered = nullptr) {
    daemon_answer answer;
    ReadFromDaemon(MSG_DEVICE_VERSION, &answer);
    bool ok = answer.status == DAEMON_OK;
    if (answered) *answered = ok;
    if (!ok || !answer.data) return nullptr;
    if (last_record.text && strcmp(last_record.text, answer.data) == 0)
        return json_incref(last_record.doc);
    json_t *doc = json_text_load(answer.data);
    char *text = doc ? strdup(answer.data) : nullptr;
    if (text) {
        free(last_record.text);
        json_decref(last_record.doc);
        last_record = {text, json_incref(doc)};
    }
    return doc;
}

} // namespace

void load_device_version() {
    static const struct {
        const char *member;
        const char *param;
    } fields[] = {
        {"fw_name", "DEVICE_VERSION_NAME"},         {"fw_version", "DEVICE_VERSION_VERSION"},
        {"fw_date", "DEVICE_VERSION_BUILDTIME"},    {"fw_vendor", "DEVICE_VERSION_VENDOR"},
        {"fw_bugs", "DEVICE_VERSION_BUGS"},         {"fw_summary", "DEVICE_VERSION_SUMMARY"},
        {"fw_device_id", "DEVICE_VERSION_BOARDID"}, {"lang", "DEVICE_VERSION_LANG"},
    };
    bool answered;
    json_ref doc(read_version_record(&answered));
    // A failed read keeps what an earlier read set; a record that lacks a
    // member (or does not parse) removes it.
    if (!answered) return;
    for (const auto &f : fields)
        set_param(params, f.param, json_string_value(json_object_get(doc.p, f.member)));
}

int set_language() {
    if (get_param(params, "lang")) return 1;
    if (const char *chosen = get_param(params, "cookie_lang")) {
        set_param(params, "lang", chosen);
        return 1;
    }
    json_ref doc(read_version_record());
    const char *lang = json_string_value(json_object_get(doc.p, "lang"));
    set_param(params, "lang", lang ? lang : DEFAULT_LANGUAGE);
    return 1;
}
