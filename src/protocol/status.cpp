// The session list behind the status file, kept under its own lock.
#include "protocol/status.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <list>

#include "ftn/addr.h"
#include "log/progress.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/sem.h"
#include "platform/sys.h"
#include "protocol/session.h"
#include "util/str.h"

namespace {

struct status_entry {
    const session_state* owner;
    std::string addr = "-";
    std::string peer = "-";
    bool outgoing = false;
    int64_t started = 0;
    uint64_t copied_ms = 0;
    const char* what = "-";
    std::string file = "-";
    int64_t done = 0, total = 0;
    double rate = 0;
};

room_lock status_lock;
std::list<status_entry> entries;    // guarded by status_lock
uint64_t version = 0;               // guarded by status_lock

std::list<status_entry>::iterator find(const session_state* s)
{
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->owner == s) return it;
    return entries.end();
}

// What s is doing now, taken on its own thread.
void take(session_state* s, status_entry* e, uint64_t now)
{
    e->outgoing = s->called_node != nullptr;
    if (s->called_node)
        e->addr = addr_string(s->called_node->addr);
    else if (s->hs.n_locked_addrs > 0 && !s->hs.remote_addrs.empty())
        e->addr = addr_string(s->hs.remote_addrs[0]);
    const file_info* f = nullptr;
    int64_t done = 0;
    if (s->in.recv_file.stream) {
        f = &s->in.recv_file;
        done = s->in.recv_pos;
        e->what = "rcvd";
    } else if (s->out.send_file.stream) {
        f = &s->out.send_file;
        int64_t pos = os_ftell(f->stream);
        done = pos < 0 ? 0 : pos;
        e->what = "sent";
    }
    if (f) {
        e->file = str_printable(f->wire_name.c_str());
        e->done = done;
        e->total = f->size;
        e->rate = log_progress_rate(&f->progress, now, done);
    } else {
        e->what = "-";
        e->file = "-";
        e->done = e->total = 0;
        e->rate = 0;
    }
    e->copied_ms = now;
}

std::string local_text(int64_t t)
{
    struct tm lt = {};
    time_local(t, &lt);
    char b[80]; // room for any int fields, so nothing is cut
    std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
                  lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
    return b;
}

} // namespace

void session_status_begin(session_state* s, const char* peer)
{
    status_entry e;
    e.owner = s;
    e.peer = peer && *peer ? peer : "-";
    e.started = s->session_start;
    take(s, &e, os_monotonic_ms());
    room_guard g(status_lock);
    entries.push_back(e);
    ++version;
}

void session_status_update(session_state* s)
{
    uint64_t now = os_monotonic_ms();
    status_entry copy;
    {
        room_guard g(status_lock);
        auto it = find(s);
        if (it == entries.end()) return;
        copy = *it;
    }
    take(s, &copy, now);
    room_guard g(status_lock);
    auto it = find(s);
    if (it == entries.end()) return;
    *it = copy;
    ++version;
}

void session_status_end(session_state* s)
{
    room_guard g(status_lock);
    auto it = find(s);
    if (it == entries.end()) return;
    entries.erase(it);
    ++version;
}

uint64_t session_status_version()
{
    room_guard g(status_lock);
    return version;
}

std::string session_status_text()
{
    std::list<status_entry> copy;
    {
        room_guard g(status_lock);
        copy = entries;
    }
    std::string text;
    for (const status_entry& e : copy) {
        char nums[96];
        std::snprintf(nums, sizeof nums, "%" PRId64 "/%" PRId64 " %.0f", e.done, e.total, e.rate);
        text += e.addr + " " + e.peer + " " + (e.outgoing ? "out" : "in") + " " +
                local_text(e.started) + " " + e.what + " " + e.file + " " + nums + "\n";
    }
    return text;
}

int session_status_write(const char* path)
{
    std::string tmp = std::string(path) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 0;
    std::string text = session_status_text();
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    if (!ok || !os_rename(tmp.c_str(), path)) {
        os_unlink(tmp.c_str());
        return 0;
    }
    return 1;
}
