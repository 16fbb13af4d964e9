// The binary session log and the history files: one fixed little-endian
// record per finished session for statistics tools, appended under
// binlog_lock. Times are local wall-clock seconds since 1970 counted as if
// they were UTC, stored as unsigned 32-bit numbers.
#pragma once
#include <cstddef>
#include <cstdint>

struct config;
struct session_state;

enum { BINLOG_RECORD_SIZE = 28, HISTORY_RECORD_SIZE = 116 };

// Writes the records of a session that ended with result ("OK" when it
// succeeded) to the files the configuration names.
void session_records_write(const char* result, const session_state* s, const config* cfg);

// The record builders, given now (UTC seconds) and the configured tzoff
// (-1: the system's zone).
void binlog_record(unsigned char out[BINLOG_RECORD_SIZE], const char* result,
                   const session_state* s, long tzoff, int64_t now);
// False when the remote presented no address (no history record then).
bool history_record(unsigned char out[HISTORY_RECORD_SIZE], const session_state* s, long tzoff,
                    int64_t now);
