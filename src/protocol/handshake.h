// The norvp handshake of both sides: the greeting, our address list, the
// handlers of the remote's M_NUL, M_ADR, M_PWD, M_OK, M_ERR and M_BSY, and
// the common end that settles the session's security, options, inbound
// directory, send queue and encryption. File transfer lives elsewhere.
#pragma once
#include <vector>

#include "protocol/session.h"

struct config;
struct ftn_node;

// At most this many addresses are taken from one M_ADR.
constexpr int MAX_REMOTE_ADDRS = 256;

// The password in force for the addresses a remote presented.
struct pwd_in_force {
    const char* pwd;         // "-" none; "" two nodes disagreed: no answer matches it
    int md;                  // the MD setting that came with it
    std::vector<bool> keep;  // per address: false when it is dropped
};
// Folds the nodes behind the presented addresses (null: no node record),
// in order, into the password in force, starting from start/start_md. A
// node whose password differs from the one in force drops its address; on
// the answering side it also empties the password for good.
pwd_in_force password_for_addresses(const char* start, int start_md,
                                    const std::vector<const ftn_node*>& nodes, bool calling);

// How the answering side judges the remote's M_PWD.
enum pwd_verdict {
    PWD_NONSECURE,             // no password in force
    PWD_NONSECURE_UNEXPECTED,  // none in force, yet one came in clear
    PWD_NONSECURE_BAD_DIGEST,  // none in force, and a digest that is not of "-"
    PWD_SECURE_PLAIN,
    PWD_SECURE_MD5,
    PWD_BAD,                   // "Bad password"
    PWD_NEED_MD5,              // a plain answer where MD5 is required
};
// in_force: the session password; md5_required: MD5 is required or was
// offered; sent: the challenge we sent, or null. An empty password in
// force fails every answer; passwords and digests are compared in constant
// time.
pwd_verdict judge_password(const char* in_force, bool md5_required, const challenge* sent,
                           const char* answer);

// Queues the greeting: the CRAM-MD5 challenge (answering side), the system
// lines, TIME, VER, our M_ADR unless deferred, and the calling side's OPT.
void send_greeting(session_state* s, config* cfg);
// Queues our M_ADR after applying the hide-aka and present-aka rules to
// the locked remote addresses.
void send_ADR(session_state* s, config* cfg);

// Message handlers (the form of msg_handler): nonzero to go on, 0 to end
// the session. arg is zero-terminated at len.
int handle_M_NUL(session_state* s, char* arg, int len, config* cfg);
int handle_M_ADR(session_state* s, char* arg, int len, config* cfg);
int handle_M_PWD(session_state* s, char* arg, int len, config* cfg);  // answering side
int handle_M_OK(session_state* s, char* arg, int len, config* cfg);   // calling side
int rerror(session_state* s, char* arg, int len, config* cfg);        // M_ERR
int handle_M_BSY(session_state* s, char* arg, int len, config* cfg);

// The common end of the handshake on both sides: 1 to go on, 0 to end.
int after_handshake(session_state* s, config* cfg);
// With prescan: builds the send queue early and announces its size ("TRF")
// and, to an old remote, its file requests ("FREQ").
void announce_traffic(session_state* s, config* cfg);

// The remote protocol version as major * 100 + minor (1.0 is 100).
inline int remote_version(const session_state* s)
{
    return s->hs.remote_ver_major * 100 + s->hs.remote_ver_minor;
}
