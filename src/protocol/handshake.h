// The norvp handshake of both sides: the greeting, our address list, the
// handlers of the remote's M_NUL, M_ADR, M_PWD, M_OK, M_ERR and M_BSY, and
// the common end that settles the session's security, options, inbound
// directory, send queue and encryption. File transfer lives elsewhere.
#pragma once
#include "protocol/session.h"

struct config;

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
    return s->remote_ver_major * 100 + s->remote_ver_minor;
}
