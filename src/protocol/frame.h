// Blocks on the wire and the two pumps that move them: commands are queued
// and coalesced into one output buffer, file data goes out one block at a
// time, and received blocks are reassembled and handed to the message
// handlers. Nothing here waits: each pump makes at most one socket call.
#pragma once
#include "protocol/session.h"

struct config;

// The form every message handler has: the argument is zero-terminated in
// in_buf. Nonzero to go on, 0 to end the session.
using msg_handler = int (*)(session_state* s, char* arg, int len, config* cfg);

// Queues a command whose argument is text1 followed by text2 (null means
// empty). Nothing is sent here.
void queue_command(session_state* s, int type, const char* text1, const char* text2);
// The argument formatted printf-style, cut to 339 characters.
void queue_commandf(session_state* s, int type, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One output step: one send, or the output buffer filled from the command
// queue or the file being sent.
io_result push_output(session_state* s, config* cfg);
// One input step: what the socket has, read into blocks and handed to the
// message handlers (done or failed).
io_result pull_input(session_state* s, config* cfg);
// Bytes already taken from the socket wait to be read into blocks.
bool input_buffered(const session_state* s);

// The last block of send_file has been read: close it and wait for the
// remote's confirmation.
void close_sent_file(session_state* s);

// Counts a received message as a remote text to log: every one once the
// password is settled, before that the first REMOTE_TEXTS_BEFORE_PWD;
// sets and returns hs.text_shown.
bool note_remote_text(session_state* s);
// The one line that tells how many remote texts were left out, once they
// no longer can be (the password is settled, or the session ends).
void log_texts_left_out(session_state* s);

// Handler of a message type, or null for a type outside the table.
msg_handler msg_handler_for(int type);
