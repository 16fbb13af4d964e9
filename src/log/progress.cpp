// Transfer progress lines for the console: when one is due and what it says.
#include "log/progress.h"

#include <cinttypes>
#include <cstdio>

#include "log/log.h"
#include "platform/sys.h"

void log_progress_start(log_progress* p, int64_t offset, int64_t total, uint64_t now_ms) {
    *p = log_progress{};
    p->started_ms = now_ms;
    p->start_offset = offset;
    // The tenths a resumed file held already are not shown again.
    if (total > 0 && offset > 0 && offset < total)
        p->shown_tenth = static_cast<int>((offset * 10.0) / static_cast<double>(total));
}

bool log_progress_due(log_progress* p, bool terminal, uint64_t now_ms, int64_t done,
                      int64_t total) {
    if (terminal) {
        bool complete = total > 0 && done >= total;
        if (p->shown_ms != 0 && now_ms - p->shown_ms < LOG_PROGRESS_TERMINAL_MS && !complete)
            return false;
        p->shown_ms = now_ms ? now_ms : 1;
        return true;
    }
    if (total <= 0 || done <= 0) return false;
    int tenth = done >= total ? 10 : static_cast<int>((done * 10.0) / static_cast<double>(total));
    if (tenth <= p->shown_tenth) return false;
    p->shown_tenth = tenth;
    return true;
}

double log_progress_rate(const log_progress* p, uint64_t now_ms, int64_t done) {
    if (now_ms <= p->started_ms) return 0;
    int64_t bytes = done - p->start_offset;
    if (bytes < 0) bytes = 0;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(now_ms - p->started_ms);
}

double log_progress_final_rate(const log_progress* p, uint64_t now_ms, int64_t done) {
    if (p->started_ms == 0) return 0;
    uint64_t ms = now_ms > p->started_ms ? now_ms - p->started_ms : 0;
    if (ms < 1) ms = 1;
    int64_t bytes = done - p->start_offset;
    if (bytes < 0) bytes = 0;
    return static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms);
}

std::string log_progress_text(const log_progress* p, const char* what, const char* name,
                              int64_t done, int64_t total, uint64_t now_ms) {
    double rate = log_progress_rate(p, now_ms, done);
    int pct = total > 0 ? static_cast<int>(done * 100.0 / static_cast<double>(total)) : 100;
    if (pct > 100) pct = 100;
    char left[32] = "?";
    if (rate >= 1.0 && total >= done) {
        int64_t s = static_cast<int64_t>(static_cast<double>(total - done) / rate + 0.5);
        snprintf(left, sizeof left, "%" PRId64 ":%02d:%02d", s / 3600, static_cast<int>(s / 60 % 60),
                 static_cast<int>(s % 60));
    }
    char line[600];
    snprintf(line, sizeof line, "%s %s: %" PRId64 "/%" PRId64 " bytes (%d%%), %.0f CPS, %s left",
             what, name, done, total, pct, rate, left);
    return line;
}

void log_progress_show(log_progress* p, const char* what, const char* name, int64_t done,
                       int64_t total) {
    uint64_t now = os_monotonic_ms();
    bool terminal = log_console_terminal();
    if (!log_progress_due(p, terminal, now, done, total)) return;
    Log(-1, "%s", log_progress_text(p, what, name, done, total, now).c_str());
}
