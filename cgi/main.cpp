// One process, one request: the fixed sequence from the CGI environment to
// the reply. Every early end goes through the exit at the bottom.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include "cgi/device.h"
#include "cgi/dispatch.h"
#include "cgi/lifecycle.h"
#include "cgi/responses.h"
#include "core/json_arena.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/sanitizer.h"
#include "core/settings.h"
#include "core/state.h"
#include "daemon/daemon.h"
#include "input/cgi_input.h"
#include "input/params.h"
#include "output/headers.h"
#include "output/stream.h"
#include "session/bans.h"
#include "session/housekeeping.h"
#include "session/identity.h"
#include "session/store.h"

namespace {

// The name of a stored upload under the tmp dir. Unless it is applied, the
// file goes when the request ends, however it ends: nothing else would ever
// remove it from the RAM-backed tmp dir.
struct stored_upload {
    char *name = nullptr;
    explicit stored_upload(char *owned) : name(owned) {}
    stored_upload(const stored_upload &) = delete;
    stored_upload &operator=(const stored_upload &) = delete;
    ~stored_upload() { discard(); }
    void discard() {
        if (!name) return;
        char path[1024];
        if (tmp_path(path, sizeof path, name) == 0) unlink(path);
        unfinished_file_clear(UNFINISHED_UPLOAD);
        free(name);
        name = nullptr;
    }
};

// Hands a stored upload to the daemon and answers with its verdict. Ends the
// process at once: the clean-up does not run, the exit path flushes.
[[noreturn]] void apply_upload(stored_upload &upload) {
    char path[1024];
    int r = tmp_path(path, sizeof path, upload.name) == 0 ? CallRPC(11, path, 0, 0) : -1;
    upload.discard();
    print_http_header("text/html");
    out_printf("<html><body>%d</body></html>", r);
    end_process(0);
}

void clean_up() {
    free(zezez_port);
    free(zezez_host);
    zezez_port = zezez_host = nullptr;
    free(session.login);
    free(session.password);
    free(session.ip_address);
    session.login = session.password = session.ip_address = nullptr;
    free_parameters(version);
    version = nullptr;
    free_parameters(params);
    params = nullptr;
    free_parameters(cookie_to_set);
    cookie_to_set = nullptr;
    free_parameters(cookies);
    cookies = nullptr;
}

// The seed of the JSON library's hash tables, which hold request parameters
// that a client chooses. Left to itself the library would open and read
// /dev/urandom on its first object; one system call does it here.
void seed_json_hashes() {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        seed = static_cast<uint32_t>(now.tv_sec ^ now.tv_usec ^ getpid());
    }
    // 0 would ask the library to find a seed itself.
    json_object_seed(seed ? seed : 1);
}

// Credentials longer than any account's are nobody's.
bool too_long(const char *credential) {
    constexpr size_t kMaxCredential = 255;
    return credential && strlen(credential) > kMaxCredential;
}

// The parameters that present credentials. A browser sends them only where a
// page of the device put them, in a POST body: a GET (a link, an <img>, a
// navigation that another site starts) presents none, and no cookie reaches
// them (the cookie decoder takes only the interface's own).
constexpr const char *kCredentialParams[] = {"update_login", "update_password", "onceauth"};

// Whether the request presents a password of its own: submitted with it, or
// onceauth's.
bool presents_own_password() {
    return get_param(params, "update_password") ||
           (get_param(params, "onceauth") && get_param(params, "password"));
}

// A server that cannot start its programs in the web root names it in
// ZEZEZ_WEBROOT. -1 when that directory cannot be entered: the pages named by
// a request would be looked up wherever the server happened to start us.
int enter_webroot() {
    const char *dir = getenv("ZEZEZ_WEBROOT");
    if (!dir || !*dir) return 0;
    return chdir(dir);
}

// The program's file name, as basename(3) gives it, without copying the
// path: a copy of PATH_MAX bytes would take a page of stack of its own.
void set_app_name(const char *argv0) {
    if (!argv0) return;
    size_t end = strlen(argv0);
    while (end > 1 && argv0[end - 1] == '/') --end;
    size_t start = end;
    while (start > 0 && argv0[start - 1] != '/') --start;
    if (end == 0) argv0 = ".", start = 0, end = 1;
    if (start == end) start = end - 1; // the name is "/" itself
    snprintf(cgi_app_name, sizeof cgi_app_name, "%.*s", static_cast<int>(end - start),
             argv0 + start);
}

// Runs the request up to its reply; returning ends it.
void handle_request(const char *argv0) {
    split_http_host(getenv("HTTP_HOST"), &zezez_host, &zezez_port);
    set_app_name(argv0);

    cookie_to_set = json_object();
    params = json_object();
    version = json_object();
    cookies = json_object();
    in_curly_brackets = 0;
    loaded_data_size = 0;
    set_param(version, "NAME", "KVELDA DEVICE");

    struct timeval now;
    if (gettimeofday(&now, nullptr) == 0) {
        // The seed only feeds "sesid"; session numbers come from the OS.
        srand(static_cast<unsigned>(now.tv_sec));
        char sesid[16];
        snprintf(sesid, sizeof sesid, "%d", rand());
        set_param(params, "sesid", sesid);
    }

    // A page of another site can make the browser send anything, with the
    // user's cookies: such a request is answered as a plain visit of its own
    // session. Its query, its body and any upload are left undecoded, so none
    // of it reaches the parameters, the daemon or the tmp dir.
    const bool cross_site = is_cross_site_request();
    const char *method = cross_site ? "GET" : getenv("REQUEST_METHOD");
    const bool post = method && strcmp(method, "POST") == 0;
    stored_upload upload(cross_site ? nullptr : get_cgi_param(upload_allowed));
    if (!post)
        for (const char *name : kCredentialParams) set_param(params, name, nullptr);
    get_cookies();

    // Plain cookie-less GETs share one session. The decoding above has cut
    // QUERY_STRING's own text at its first "&" or "=".
    const char *query = cross_site ? nullptr : getenv("QUERY_STRING");
    if ((!query || !*query) && !getenv("HTTP_COOKIE") && !post)
        set_param(params, "session_num", SERVICE_SESSION);
    // A number in another form than the handler's own is not adopted: the
    // request goes on as one without a number. A client that names a
    // megabyte would otherwise put it in the store that every request reads.
    if (!is_session_number(get_param(params, "session_num")))
        set_param(params, "session_num", nullptr);

    // The shared session takes no credentials: stored there they would be
    // every visitor's. Oversized ones are no one's and are not stored
    // either, nor the handler's own identity for clients without a session.
    // (A number made below, of letters and digits, is never the shared one.)
    const char *number = get_param(params, "session_num");
    bool service = number && strcmp(number, SERVICE_SESSION) == 0;
    const char *login = get_param(params, "update_login");
    if (service || too_long(login) || too_long(get_param(params, "update_password")) ||
        (login && strcmp(login, ANONYMOUS_LOGIN) == 0)) {
        set_param(params, "update_login", nullptr);
        set_param(params, "update_password", nullptr);
    }
    if (service) set_param(params, "onceauth", nullptr);
    // Credentials without a password of their own are none: a login alone
    // would be checked with the password as stored, which another request
    // on the same number may have just put there, and would take a check of
    // the guessing budget for nothing the device is asked about.
    const bool with_credentials = presents_own_password();
    if (!with_credentials)
        for (const char *name : kCredentialParams) set_param(params, name, nullptr);

    // Requests without a client address share one address record.
    const char *remote_addr = getenv("REMOTE_ADDR");
    const char *client = remote_addr ? remote_addr : "";
    // One credential check at a time per address, each after the ban that
    // the checks before it may have set: parallel guesses would otherwise all
    // pass the ban check before the first failure is counted. Requests
    // without credentials never wait. Taken before the store is: a request
    // that waited for its turn while it held the store would hold up every
    // other, and the one whose turn it waits for too.
    if (with_credentials && take_login_turn(client) < 0) return;

    // Any failure of the store ends the request without a reply. Everything
    // from the housekeeping to the copy of the session is one batch: one lock
    // and at most one rewrite, and no other request sees a step half done.
    store_batch front;
    if (clear_sessions() < 0 || init_auth_obj() < 0) return;
    int known = is_auth_session();
    if (known < 0) return;
    // A number the store does not hold is not adopted either: one planted in
    // the browser (a cookie set from another port of the same host) would
    // otherwise become the session the owner logs in to. Another site's
    // request without a known number shares the service session: a number
    // made for it would, in a reply followed to the top, replace the one the
    // user logged in with (which SameSite kept out of the request).
    if (known == 0 && !service) {
        set_param(params, "session_num", cross_site ? SERVICE_SESSION : nullptr);
        if (cross_site && (known = is_auth_session()) < 0) return;
    }
    const char *sid = get_param(params, "session_num");
    const bool issued_now = !sid;
    if (!sid) {
        char *fresh = rand_string(15);
        if (!fresh) return;
        set_param(cookie_to_set, "session_num", fresh);
        set_param(params, "session_num", fresh);
        free(fresh);
        sid = get_param(params, "session_num");
        if (!sid) return;
    }

    int ban = check_ban(client);
    // Credentials are checked only while the guesses of all addresses
    // together stay within their budget.
    if (ban == 0 && with_credentials) ban = take_guess();
    if (ban < 0) return;
    if (ban > 0) {
        if (front.end() < 0) return;
        char wait[16];
        snprintf(wait, sizeof wait, "%d", ban);
        set_param(params, "WAIT_TIME", wait);
        set_param(params, "rs_type", "html");
        print_ban_status(1);
        return;
    }
    // Made only once the address is known not to be banned: a banned client
    // must not be able to grow the store with new sessions.
    if (known == 0) create_auth_session(sid);
    if (update_auth_session(sid, client, get_param(params, "update_login"),
                            get_param(params, "update_password")) < 0)
        return;
    // A session made now without credentials leaves this request without a
    // privilege, whatever the daemon answers: what the batch after the
    // answers would write for it (its privilege, its address, the counts) is
    // written with it, and the store is rewritten once instead of twice.
    if (known == 0 && !with_credentials &&
        (update_auth_privilege(sid, PRIV_NONE) < 0 || update_sessions_info() < 0))
        return;

    get_session_date(sid, &session);
    // Released before the daemon is asked anything.
    if (front.end() < 0) return;

    set_auth_data(FACTORY_LOGIN, FACTORY_PASSWORD);
    default_conf = CallRPC(41, nullptr, 0, 0);
    if (default_conf == 20) {
        set_param(params, "client_login", FACTORY_LOGIN);
        set_param(params, "client_password", FACTORY_PASSWORD);
    } else {
        set_auth_data(ANONYMOUS_LOGIN, ANONYMOUS_PASSWORD);
    }

    load_device_version();

    if (ReadFromDaemon(1, &answer_connections) && answer_connections.status == DAEMON_OK &&
        answer_connections.data)
        json_conns = json_text_load(answer_connections.data);

    set_resident_client(check_from_lan(json_conns, zezez_host) ? 1 : 5);

    if (!service) set_param(cookie_to_set, "current_login", session.login);
    set_param(params, "encrypt_pass", encrypt_pass == 1 ? "1" : "0");

    if (session.login && session.password) {
        if (get_param(params, "onceauth"))
            set_auth_data(get_param(params, "login"), get_param(params, "password"));
        else
            set_auth_data(session.login, session.password);
    }

    // Under the identity now in force: replaces what the first read set.
    load_device_version();
    set_language();
    // Only a request that presents credentials (a password of its own, see
    // above) makes a session an administrator; later ones keep it one while
    // the device accepts the credentials stored. Another request on the same
    // number, run while a login is being checked, would otherwise find the
    // password just stored, have it accepted and move the session to a
    // number of its own: a number planted in the owner's browser beforehand
    // would win the owner's login for whoever planted it. The stored
    // credentials of a session that is not administrator are therefore not
    // checked for anyone else: nothing could come of it but a refusal the
    // device counts, as often as anyone repeats a request on a number of
    // their own.
    if (with_credentials || session.privilege == PRIV_ADMIN)
        verify_user();
    else
        keep_verdict(session);

    const char *user_ip = get_param(params, "user_ip");
    if (remote_addr && (!user_ip || strcmp(user_ip, remote_addr) != 0))
        set_param(cookie_to_set, "user_ip", remote_addr);

    if (!get_param(params, "v2")) set_param(params, "rs_type", "html");

    // Only an administrator's upload is applied; anyone else's is dropped and
    // the request goes on as one without an upload.
    if (upload.name) {
        if (get_privilege() == PRIV_ADMIN) apply_upload(upload);
        upload.discard();
    }

    // A session that has just become administrator gets a number no one else
    // can know: anyone who learnt the old one (or put it in the browser)
    // holds nothing. A number made by this request is known to it alone.
    char *renewed = nullptr;
    const int privilege = get_privilege();
    if (privilege == PRIV_ADMIN && session.privilege != PRIV_ADMIN && !issued_now &&
        !(renewed = rand_string(15)))
        return;

    // The login turn goes only once the failure it may count is written.
    // What the reply depends on is read in the same batch: one lock and one
    // read of the store instead of three.
    store_batch back;
    int moved = 0;
    if (update_auth_privilege(sid, privilege) < 0 ||
        (renewed && (moved = move_auth_session(sid, renewed)) < 0) || update_sessions_info() < 0) {
        free(renewed);
        return;
    }
    if (moved > 0) {
        set_param(cookie_to_set, "session_num", renewed);
        set_param(params, "session_num", renewed);
    }
    free(renewed);
    const dispatch_facts facts = read_dispatch_facts();
    if (back.end() < 0) return;
    end_login_turn();

    dispatch_request(facts);
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGINT, signal_handler);
    signal(SIGTERM, signal_handler);
    signal(SIGSEGV, signal_handler);
    setenv("MALLOC_CHECK_", "2", 1);
    setenv("PATH", "/bin:/usr/bin:/sbin:/usr/sbin", 1);
    json_arena_install();
    seed_json_hashes();

    // Nothing is read relative to the working directory before this.
    if (enter_webroot() == 0) handle_request(argc > 0 ? argv[0] : nullptr);
    // The reply goes out and the server sees its end before anything else.
    exit_handler(0);
    // The memory goes with the process; it is given back one block at a time
    // only where a leak checker counts what is left.
    if (ADDRESS_SANITIZED) clean_up();
    exit(0);
}
