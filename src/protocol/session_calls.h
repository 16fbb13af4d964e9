// Where a session reaches into other subsystems that it does not own: the
// process exit flag, busy flags and try counters, the outbound queue, the
// file transfer, request processing, receipt actions and the binary log
// (the script hooks are in protocol/hooks.h). Each call_* function is the
// single place the session code goes through for one such call.
#pragma once
#include <cstdint>
#include "protocol/hooks.h"
#include "protocol/session.h"

struct config;

// The process is ending: session failures are not reported.
bool call_shutting_down();
// Incoming sessions now running (this one included).
int call_server_count();

// Busy flags, try counters and holds of the called node.
void call_try_failed(session_state* s, const char* text, int where, config* cfg);
void call_try_succeeded(session_state* s, const char* text, config* cfg);
void call_hold_node(session_state* s, int64_t until, config* cfg);
void call_bsy_touch(config* cfg);
void call_bsy_remove(const ftn_addr* a, char kind, config* cfg);
void call_create_poll(session_state* s, char flavour, config* cfg);

// The send queue and the file transfer.
queue_item* call_queue_next(session_state* s);
void call_queue_free(session_state* s);
int call_start_file_transfer(session_state* s, queue_item* item, config* cfg);
bool call_flow_file_open(session_state* s);
void call_outbound_scan_boxes(session_state* s, config* cfg);
void call_ND_set_status(session_state* s, const char* status, config* cfg);
void call_close_interrupted(session_state* s, config* cfg);
void call_drop_empty_partial(session_state* s, config* cfg);
void call_rewrite_shared_dest(session_state* s, unsigned char* block, int n, config* cfg);
// The receiving step for a data block while recv_file is open: 0 ends the
// session.
int call_receive_block(session_state* s, unsigned char* block, int n, config* cfg);

// End of batch: request processing of a file received in this batch.
void call_srif_fill(session_state* s, const char* path, config* cfg);

// End of session.
void call_session_records_write(session_state* s, const char* status, config* cfg);
void call_run_receipt_actions(session_state* s);

// The peer's name for the log: the host name when backresolv asks for a
// reverse look-up and one is found, else the dotted address.
void call_peer_name(const os_addr* peer, char* buf, size_t size, config* cfg);

// Stores a completely received file in the inbound: 0 on failure.
int call_finish_received(session_state* s, file_info* f, config* cfg);

// Flag and exec rules for a file just stored at path: flags are made now
// or kept in receipt_actions; true when an exec rule matched.
bool call_check_flag_exec(session_state* s, const char* path, config* cfg);
// Request processing of a file just stored at path, within the session
// (its result becomes outq).
void call_srif_fill_received(session_state* s, const char* path, config* cfg);

// Switches the socket to non-blocking mode, logging a failure.
void call_set_nonblocking(os_socket sock);
