// Where a session reaches into the rooms below it with its own state: the
// called node's busy flags, try counters, holds and polls, the send queue
// for the locked addresses, the link status of ND_addr, request processing
// and receipt actions (the script hooks are in protocol/hooks.h). Calls
// that need nothing of the session go to their room directly.
#pragma once
#include <cstdint>
#include "protocol/hooks.h"
#include "protocol/session.h"

struct config;

// Try counters, holds and polls of the called node.
void call_try_failed(session_state* s, const char* text, int where, config* cfg);
void call_try_succeeded(session_state* s, const char* text, config* cfg);
void call_hold_node(session_state* s, int64_t until, config* cfg);
void call_create_poll(session_state* s, char flavour, config* cfg);

// The send queue for the locked addresses and the link status of ND_addr.
queue_item* call_queue_next(session_state* s);
void call_queue_free(session_state* s);
void call_outbound_scan_boxes(session_state* s, config* cfg);
void call_ND_set_status(session_state* s, const char* status, config* cfg);

// End of batch: request processing of a file received in this batch.
void call_srif_fill(session_state* s, const char* path, config* cfg);
// End of session: the delayed flags and commands run, once.
void call_run_receipt_actions(session_state* s);

// Flag and exec rules for a file just stored at path: flags are made now
// or kept in receipt_actions; true when an exec rule matched.
bool call_check_flag_exec(session_state* s, const char* path, config* cfg);
// Request processing of a file just stored at path, within the session
// (its result becomes outq).
void call_srif_fill_received(session_state* s, const char* path, config* cfg);

