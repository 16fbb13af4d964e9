// The session driver: sets a session up, runs the greeting, the handshake
// and the batches over one connected socket until the session is over,
// then settles it (statistics, spool clean-up, busy flags, polls).
#pragma once
#include "platform/net.h"
#include "protocol/session.h"

struct config;
struct ftn_node;

// Runs one session to its end on a connected socket: node is the called
// node on the calling side and null on the answering side; host is the
// host name the call was made to, or the caller's name as the answering
// side found it, or null (the session then names the peer itself). The
// handshake must be over within the configured time-out from the start.
// The caller closes the socket.
void run_session(os_socket sock, ftn_node* node, const char* host, config* cfg);

// Sets the start values of a fresh record s for a session on sock; 1.
int session_open(session_state* s, os_socket sock, ftn_node* node, config* cfg);
// Ends what others can see of the session: the interrupted file is kept or
// dropped, the files are closed and the busy flags released. The memory
// goes with the record.
void session_close(session_state* s, config* cfg);
// Writes the session records, runs the after-session hook and logs the
// statistics line; status is "OK" or "failed".
void log_session_done(const char* status, session_state* s, config* cfg);

// Deletes the files of the kill list; those of kind 's' only when ok.
void process_kill_list(session_state* s, bool ok);

// Both sides have ended the batch and nothing is in flight.
bool batch_settled(const session_state* s);
