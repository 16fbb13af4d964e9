// The receiving side of a session: how an announced file is screened
// (skip rules, files already had, refusals), resumed at an agreed offset,
// written block by block and handed to the inbound store when complete.
#pragma once
#include <cstdint>
#include "protocol/session.h"

struct config;
struct skip_rule;

// Splits a message argument in place into exactly count words. On failure
// it also queues M_ERR "<name>: cannot parse args" and returns 0.
int split_msg_args(int count, char** words, char* text, const char* name, session_state* s);

// M_FILE "name size time offset": the remote announces a file.
int handle_M_FILE(session_state* s, char* arg, int len, config* cfg);

// A data block (n may be 0) while recv_file is open: takes it for writing,
// and when the file is complete writes it, confirms it and stores it. 0
// ends the session.
int receive_block(session_state* s, unsigned char* block, int n, config* cfg);

// Writes the received data still held back to recv_file and flushes it:
// 0 on a write error (the session ends).
int flush_received(session_state* s);

// Closes recv_file when its transfer stopped before the end: a packet's or
// an empty partial is removed, any other kept for a later resume.
void close_interrupted(session_state* s, config* cfg);

// Removes the partial of recv_file (already closed) when it holds no data.
void drop_empty_partial(session_state* s, config* cfg);

// Moves a complete file into the inbound and books it: 0 on failure.
int finish_received(session_state* s, file_info* f, config* cfg);

// The skip rule that decides the announced file in recv_file, or null when
// it is to be received.
const skip_rule* match_skip_rule(session_state* s, config* cfg);
