/*
 * Defines the per-request globals declared in core/state.h, each starting null, zero or empty
 * until main and the other modules set them.
 */
#include "core/state.h"

json_t *params = nullptr;
json_t *cookie_to_set = nullptr;
json_t *version = nullptr;
json_t *cookies = nullptr;
json_t *data_out = nullptr;
json_t *data_in = nullptr;

session_data session = {0, nullptr, nullptr, nullptr};
daemon_answer answer_connections;
json_t *json_conns = nullptr;
int default_conf = 0;
int encrypt_pass = 0;
volatile int in_curly_brackets = 0;
int loaded_data_size = 0;
char *zezez_host = nullptr;
char *zezez_port = nullptr;
char cgi_app_name[1024] = "";
// Starts at 255, the same value as PRIV_BAD_AUTH.
int current_privilege = 255;
