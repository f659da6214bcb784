// The session store's operations, in any order, on any file content and with
// any session number, address and credentials. After every operation the
// file is either exactly as before or a whole store a strict reader loads;
// after init_auth_obj it has both its groups; no replacement file is left.
// Run as one batch, the operations leave the same kind of file as it ends.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/state.h"
#include "input/params.h"
#include "session/bans.h"
#include "session/housekeeping.h"
#include "session/store.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct request {
    std::string id, address, login, password;
};

// Runs operation op; true when it reported success.
bool run(uint8_t op, const request &r) {
    const char *id = r.id.c_str();
    switch (op % 12) {
    case 0:
        return clear_sessions() == 0;
    case 1:
        return init_auth_obj() == 0;
    case 2:
        set_param(params, "session_num", id);
        return is_auth_session() >= 0;
    case 3:
        return create_auth_session(id) == 0;
    case 4:
        return check_ban(r.address.c_str()) >= 0;
    case 5:
        return update_auth_session(id, r.address.c_str(),
                                   r.login.empty() ? nullptr : r.login.c_str(),
                                   r.password.empty() ? nullptr : r.password.c_str()) == 0;
    case 6: {
        session_data s = {0, nullptr, nullptr, nullptr};
        int rc = get_session_date(id, &s);
        free(s.login);
        free(s.password);
        free(s.ip_address);
        return rc == 0;
    }
    case 7:
        return update_auth_privilege(id, op & 0x10   ? PRIV_ADMIN
                                         : op & 0x20 ? PRIV_NONE
                                                     : PRIV_BAD_AUTH) == 0;
    case 8:
        return update_sessions_info() == 0;
    case 9:
        return get_privilege_session(id) >= 0;
    case 10:
        return peek_ban(r.address.c_str()) >= 0;
    default:
        return set_acl_status(id, op & 1) == 0;
    }
}

bool is_whole_store(const std::string &text, bool skeleton) {
    json_t *root = json_loadb(text.data(), text.size(), 0, nullptr);
    bool ok = json_is_object(root) &&
              (!skeleton || (json_is_object(json_object_get(root, "auth_session")) &&
                             json_is_object(json_object_get(root, "ip_session"))));
    json_decref(root);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_setup();
    fuzz_reader in(data, size);
    uint8_t ops[8];
    size_t count = in.byte() % 8 + 1;
    for (size_t i = 0; i < count; i++) ops[i] = in.byte();
    request r;
    r.id = in.line().c_str();
    r.address = in.line().c_str();
    r.login = in.line().c_str();
    r.password = in.line().c_str();
    const std::string store = fuzz_dir() + "check_session.json";
    std::string before = in.rest();
    write_whole_file(store, before);
    params = json_object();
    // The count's top bit runs the operations as one batch, checked as it ends.
    if (size > 0 && (data[0] & 0x80)) {
        store_batch batch;
        for (size_t i = 0; i < count; i++) run(ops[i], r);
        batch.end();
        std::string after = read_whole_file(store);
        if (after != before && !is_whole_store(after, false))
            fuzz_fail("a batch left a broken store", after);
        count = 0;
    }
    for (size_t i = 0; i < count; i++) {
        bool ok = run(ops[i], r);
        std::string after = read_whole_file(store);
        if (after != before && !is_whole_store(after, false))
            fuzz_fail("an operation left a broken store", after);
        if (ops[i] % 12 == 1 && ok && !is_whole_store(after, true))
            fuzz_fail("init_auth_obj left no skeleton", after);
        if (access((store + ".tmp").c_str(), F_OK) == 0)
            fuzz_fail("a replacement file was left behind");
        before = after;
    }
    free_parameters(params);
    params = nullptr;
    return 0;
}
