// The running sessions for the status file: each session publishes a small
// copy of what it is doing (remote, peer, direction, current file), made on
// its own thread, and one writer turns them into the text of the file. The
// writer never reads a session's own record.
#pragma once
#include <cstdint>
#include <string>

struct session_state;

// Called by the session's thread: at the start (peer is its dotted
// address), after each step of the session loop, and at the end (a
// session that never began is not there; ending it does nothing).
void session_status_begin(session_state* s, const char* peer);
void session_status_update(session_state* s);
void session_status_end(session_state* s);

// Changes each time a session starts, ends or publishes a new copy.
uint64_t session_status_version();
// One line per running session, in the order they started:
// "address ip in|out started rcvd|sent|- name|- done/total rate".
std::string session_status_text();
// Replaces the file at path with the text: written beside it and renamed
// over it, so a reader sees the old text or the new. 1 written, else 0.
int session_status_write(const char* path);
