// Sending files in a session: taking the next file from the send queue or
// from a flow file, naming it for the wire, answering the remote's M_GET,
// M_GOT and M_SKIP, removing confirmed files from the spool (flow-file
// lines marked done in place) and the ND link status file (".stc").
// The data blocks themselves go out through push_output.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "outbound/flow.h"
#include "protocol/session.h"

struct config;
struct queue_item;

// Announces the next file: from item, or (item null) from the flow file
// being worked through. 1 when a file was announced, 0 when nothing was
// started from this item (the driver then takes the next one).
int start_file_transfer(session_state* s, queue_item* item, config* cfg);

// Fills f->wire_name from its local path and kind.
void make_wire_name(file_info* f, const config* cfg);

// remove_from_spool for the session: its open flow file is marked through
// its own stream (at flow_line, where the file's line starts, when known),
// and an 's' file goes to the kill list.
int session_remove_from_spool(session_state* s, const char* flow_path, const char* file_path,
                              char action, config* cfg, int64_t flow_line = -1);
// session_remove_from_spool for a file we sent, with its own flow path,
// path and action; a status item only ever gets its log line.
void spool_file(session_state* s, const file_info* f, config* cfg);

// Where f's data is read from: a file from a flow file under its
// translated path.
std::string send_path(const file_info* f, const config* cfg);
// Opens a file whose content is to be sent, read in large pieces while the
// blocks go out; nullptr with the system error when it cannot be opened.
// The pieces go through the session's one read buffer: the stream is the
// session's send_file, and any earlier one is closed.
FILE* open_for_sending(const char* path, session_state* s);

// The remote's answers to what we send (message handler form).
int handle_M_GET(session_state* s, char* arg, int len, config* cfg);
int handle_M_GOT(session_state* s, char* arg, int len, config* cfg);
int handle_M_SKIP(session_state* s, char* arg, int len, config* cfg);

// f is the file the remote names: wire name, size and time all equal.
bool same_file(const file_info* f, const char* name, int64_t size, int64_t time);

// Files sent but not yet confirmed, at most: no new file starts beyond it.
constexpr int AWAITING_MAX = 256;
// Puts a file we sent into a slot of awaiting_got.
void add_awaiting(session_state* s, const file_info& f);
// The slot of the oldest file awaiting an answer that the remote names,
// or -1.
int find_awaiting(const session_state* s, const char* name, int64_t size, int64_t time);
// Empties slot index of awaiting_got; frees the array once all are holes.
void drop_awaiting(session_state* s, int index);

// For a file's first block (n bytes): a packet addressed to a shared
// address is readdressed to the remote.
void rewrite_shared_dest(session_state* s, unsigned char* block, int n, config* cfg);
