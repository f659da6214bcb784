// The configuration daemon's client operations.
//
// The daemon owns the device's configuration and state; the handler reaches it
// only through these calls. Status 20 means success everywhere. Texts handed
// out (answer data, record fields) belong to the client library and stay valid
// until the process ends; the handler never frees them.
#ifndef ZEZEZ_DAEMON_DAEMON_H
#define ZEZEZ_DAEMON_DAEMON_H

#include <stdint.h>

constexpr int32_t DAEMON_OK = 20;

struct daemon_answer {
    int32_t status = 0;
    char *data = nullptr;
};

// Records of a configuration object: count records of (size / 4) fields each,
// stored one after another; a null field is a missing value.
struct daemon_records {
    char **fields = nullptr;
    int32_t count = 0;
};

// Header of one chunk of firmware for procedure 13; data_length bytes of data
// follow it. first_chunk is in host byte order, data_length in network
// (big-endian) order: the daemon's wire layout.
struct firmware_chunk {
    uint32_t first_chunk;
    uint32_t data_length;
};
static_assert(sizeof(firmware_chunk) == 8, "the daemon expects an 8-byte chunk header");

// The operations have C linkage: a build for the device links the daemon's
// client libraries in place of the stand-in (ZEZEZ_DAEMON_LIBRARIES), and a C
// library exports them under their plain names.
extern "C" {

// Non-zero when an answer was obtained.
int ReadFromDaemon(int id, daemon_answer *answer);
// The object's records, or null.
daemon_records *ReadFromDaemonEx(int id, int size, daemon_answer *answer, int *out);
// pos -1 appends; fields null selects the JSON form, in which extra is the text.
int WriteToDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                    const char *extra);
int DeleteOnDaemon(int id, int pos, daemon_answer *answer, int *out);
int DeleteOnDaemonEx(int id, int pos, char **fields, int size, daemon_answer *answer, int *out,
                     const char *extra);
// The procedure's status.
int CallRPC(int proc, const void *data, int length, int flags);
void CallRPCNonBlocking(int proc, const char *data);
// Non-zero when the identity in force is authenticated.
int get_auth_state();
void set_auth_data(const char *login, const char *password);
// 1 for a client on the LAN, 5 otherwise.
void set_resident_client(int tag);

} // extern "C"

#endif
