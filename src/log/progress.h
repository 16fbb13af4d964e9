// Transfer progress on the console. On a terminal a file has one progress
// line, rewritten in place at most four times a second, with the bytes done
// and the total, the rate and the time left. On a pipe, a file or the
// journal every line stays, so a file gets a line only when it has passed
// another tenth of its size. Progress never reaches the log file.
#pragma once
#include <cstdint>
#include <string>

// The progress of one file; one record per file in transfer, kept by the
// transfer. Start it when the file begins (offset: what it held already).
struct log_progress {
    uint64_t started_ms = 0;
    int64_t start_offset = 0;
    uint64_t shown_ms = 0;     // a terminal line was last written then; 0 never
    int shown_tenth = 0;       // tenths already shown on plain lines
};

// At most this often on a terminal.
constexpr uint64_t LOG_PROGRESS_TERMINAL_MS = 250;

void log_progress_start(log_progress* p, int64_t offset, int64_t total, uint64_t now_ms);
// Whether a line is due now: on a terminal 250 ms after the last one (the
// completed file always); elsewhere when done has reached a tenth of total
// not shown yet. Marks the line as shown when it is due.
bool log_progress_due(log_progress* p, bool terminal, uint64_t now_ms, int64_t done,
                      int64_t total);
// Bytes per second since the start (bytes of this transfer, not the part
// the file held already); 0 before a millisecond has passed.
double log_progress_rate(const log_progress* p, uint64_t now_ms, int64_t done);
// The rate of a finished transfer for its "rcvd:"/"sent:" line: the bytes
// of this transfer over the milliseconds it took (at least one); 0 when it
// was never started.
double log_progress_final_rate(const log_progress* p, uint64_t now_ms, int64_t done);
// "name: done/total bytes (NN%), R CPS, H:MM:SS left" ("?" left while the
// rate is unknown); what names the direction ("rcvd", "sent").
std::string log_progress_text(const log_progress* p, const char* what, const char* name,
                              int64_t done, int64_t total, uint64_t now_ms);
// Decides and writes the line (level -1) by the console's kind.
void log_progress_show(log_progress* p, const char* what, const char* name, int64_t done,
                       int64_t total);
