// The text log: formats each line once on the stack, filters it through the
// hook and the no-log masks, and writes it to the console and the log file
// under their thresholds. Nothing here allocates per line, so the logger
// keeps working when memory runs out.
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "platform/sem.h"
#include "platform/clock.h"
#include "platform/mask.h"

namespace {

// Thresholds are read before any lock is taken to decide whether a line is
// wanted at all; the rest of the state is read and written under log_lock.
std::atomic<int> file_threshold{1};
std::atomic<int> console_threshold{1};
struct file_settings {
    std::string name;
    std::vector<std::string> nolog;
};
// Made on first use (a static constructor elsewhere may log) and never
// destroyed: threads may still log while the process runs its exit handlers
// and static destructors.
file_settings& settings() {
    static file_settings* s = new file_settings;
    return *s;
}
bool first_line = true;

std::atomic<log_hook_fn> hook{nullptr};
std::atomic<log_fatal_fn> fatal_notify{nullptr};
std::atomic<log_exit_fn> fatal_exit{nullptr};

const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The logger's own lock, the innermost of the program: held for one write,
// and no other lock is taken under it.
room_lock log_lock;

// Holds log_lock for one write.
struct log_guard {
    room_guard g{log_lock};
};

bool suppressed_by_mask(const char* msg) {
    log_guard g;
    for (const std::string& m : settings().nolog)
        if (mask_match(m.c_str(), msg, true)) return true;
    return false;
}

char mark_of(int level) {
    return (level >= 0 && level < 4) ? "!?+-"[level] : ' ';
}

void write_file_line(char mark, const struct tm& lt, unsigned tid, const char* msg) {
    log_guard g;
    const std::string& name = settings().name;
    if (name.empty()) return;
    // Each line opens the file anew so that it may be rotated at any time.
    os_file f = OS_BAD_FILE;
    for (int i = 0; i < 10 && f == OS_BAD_FILE; ++i)
        f = os_open(name.c_str(),
                    OS_O_WRONLY | OS_O_CREAT | OS_O_APPEND | OS_O_TEXT);
    if (f == OS_BAD_FILE) {
        fprintf(stderr, "Cannot open %s: %s!\n", name.c_str(),
                error_text(os_errno()));
        return;
    }
    char line[1100];
    int len = snprintf(line, sizeof line, "%s%c %02d %s %02d:%02d:%02d [%u] %s\n",
                       first_line ? "\n" : "", mark, lt.tm_mday,
                       month_names[(lt.tm_mon % 12 + 12) % 12], lt.tm_hour,
                       lt.tm_min, lt.tm_sec, tid, msg);
    if (len > 0) {
        size_t n = (size_t)len < sizeof line ? (size_t)len : sizeof line - 1;
        os_write_all(f, line, n);
    }
    os_close(f);
    first_line = false;
}

} // namespace

void Log(int level, const char* format, ...) {
    // Tracing lines are logged many times per data block; when neither output
    // would take one and no hook may raise its level, it costs nothing more.
    if (level > 0 && !hook.load() && level > console_threshold.load() &&
        level > file_threshold.load())
        return;

    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);

    bool suppressed = false;
    if (log_hook_fn h = hook.load()) {
        if (!h(msg, sizeof msg, &level)) suppressed = true;
        msg[sizeof msg - 1] = '\0';
    }
    if (!suppressed && suppressed_by_mask(msg)) suppressed = true;

    if (!suppressed) {
        struct tm lt = {};
        time_local(time_now(), &lt);
        unsigned tid = os_thread_id() % 65536;
        char mark = mark_of(level);

        if (level <= console_threshold.load()) {
            log_guard g;
            // The spaces and the carriage return wipe a progress line.
            char line[1100];
            int len = snprintf(line, sizeof line, "%30.30s\r%c %02d:%02d [%u] %s%s", " ", mark,
                               lt.tm_hour, lt.tm_min, tid, msg, level < 0 ? "" : "\n");
            if (len > 0)
                os_console_write(line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
        }
        if (level < 0) return;
        if (level <= file_threshold.load()) write_file_line(mark, lt, tid, msg);
        if (level == 0)
            if (log_fatal_fn fn = fatal_notify.load()) fn(msg);
    }
    if (level == 0) {
        if (log_exit_fn fn = fatal_exit.load()) fn(1);
        exit(1);
    }
}

void log_apply(int loglevel, int conlog, const char* logfile,
               const std::vector<std::string>& nolog_masks) {
    log_guard g;
    file_threshold = loglevel;
    console_threshold = conlog;
    file_settings& s = settings();
    s.name = logfile ? logfile : "";
    s.nolog = nolog_masks;
}

void log_set_hook(log_hook_fn h) { hook = h; }

void log_set_fatal_notify(log_fatal_fn fn) { fatal_notify = fn; }
void log_set_exit(log_exit_fn fn) { fatal_exit = fn; }
