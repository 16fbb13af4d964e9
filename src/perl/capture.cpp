// Reads what the interpreter writes on standard error during start-up and
// logs it line by line. The reader is a thread of its own because the
// writer is the thread running the interpreter: a pipe left unread would
// block it once full.
#include "perl/capture.h"

#include <cstring>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

enum { LINE_MAX_CHARS = 255, READER_STACK = 256 * 1024, DRAIN_WAIT_MS = 2000 };

// One capture; the reader posts done at the end of the stream. A reader
// that outlives the wait (a child process still holds the pipe) keeps its
// record, which is then never freed.
struct capture {
    os_file read_end;
    os_event* done;
};

capture* g_active = nullptr;

void log_piece(char* line, size_t n)
{
    if (n && line[n - 1] == '\n') n--;
    if (n && line[n - 1] == '\r') n--;
    line[n] = 0;
    if (n) Log(1, "Perl error: %s", line);
}

void reader(void* arg)
{
    capture* c = static_cast<capture*>(arg);
    char line[LINE_MAX_CHARS + 2];
    size_t have = 0;
    char buf[4096];
    for (;;) {
        int64_t got = os_read(c->read_end, buf, sizeof buf);
        if (got <= 0) break;
        for (int64_t i = 0; i < got; i++) {
            line[have++] = buf[i];
            // A longer line arrives in pieces, each logged by itself.
            if (buf[i] == '\n' || have == LINE_MAX_CHARS) {
                log_piece(line, have);
                have = 0;
            }
        }
    }
    log_piece(line, have);
    os_close(c->read_end);
    os_event_post(c->done);
}

} // namespace

void handle_perlerr_start()
{
    g_active = nullptr;
    capture* c = new capture{OS_BAD_FILE, os_event_create()};
    if (!c->done || !os_stderr_to_pipe(&c->read_end)) {
        if (c->done) os_event_destroy(c->done);
        delete c;
        return;
    }
    if (os_thread_create(reader, c, READER_STACK) < 0) {
        Log(1, "handle_perlerr(): can't begin thread (%s)", error_text(os_errno()));
        os_close(c->read_end);
        os_stderr_restore();
        os_event_destroy(c->done);
        delete c;
        return;
    }
    g_active = c;
}

void handle_perlerr_stop()
{
    capture* c = g_active;
    if (!c) return;
    g_active = nullptr;
    os_stderr_restore();
    // The lines belong before whatever start-up logs next.
    if (os_event_wait(c->done, DRAIN_WAIT_MS)) {
        os_event_destroy(c->done);
        delete c;
    }
}
