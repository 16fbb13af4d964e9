// The remote's answers to the files we send: M_GET (send from an offset),
// M_GOT (it has the file: remove it from the spool, keep the ND link
// status) and M_SKIP (not now: the file stays in the outbound). Sizes,
// times and offsets from the remote must be plain decimals; anything else
// matches no file of ours, so nothing is ever removed on a malformed word.
#include <cinttypes>
#include <cstring>
#include <string>
#include <utility>

#include "config/config.h"
#include "ftn/addr.h"
#include "log/log.h"
#include "protocol/hooks.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "protocol/frame.h"
#include "protocol/numbers.h"
#include "protocol/recv.h"
#include "protocol/send.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/str.h"

namespace {

// Size and time of the named file; false when either is not a plain
// decimal (the message then names no file of ours).
bool read_size_time(char** w, int64_t* size, int64_t* time)
{
    return wire_number(w[1], size) && wire_number(w[2], time);
}

void log_nd_addr(const session_state* s)
{
    if (s->hs.opt.we_nd)
        Log(7, "Set ND_addr to %u:%u/%u.%u", (unsigned)s->out.ND_addr.zone,
            (unsigned)s->out.ND_addr.net, (unsigned)s->out.ND_addr.node,
            (unsigned)s->out.ND_addr.point);
}

void stop_waiting(session_state* s)
{
    s->out.got_wait = false;
    Log(9, "Don't waiting for M_GOT");
}

// An offset that cannot be served: the file is closed and its time set to
// now, so that the remote sees another file next time and starts afresh.
void give_up_file(session_state* s, config* cfg)
{
    file_info& f = s->out.send_file;
    std::fclose(f.stream);
    f.stream = nullptr;
    set_file_time(send_path(&f, cfg).c_str(), time_now());
}

} // namespace

bool same_file(const file_info* f, const char* name, int64_t size, int64_t time)
{
    return std::strcmp(f->wire_name.c_str(), name) == 0 && f->size == size && f->mtime == time;
}

namespace {

// What an answer names a file by: its wire name, size and time.
std::string awaiting_key(const std::string& name, int64_t size, int64_t time)
{
    return name + '\n' + std::to_string(size) + ' ' + std::to_string(time);
}

} // namespace

void add_awaiting(session_state* s, const file_info& f)
{
    outgoing_transfer& o = s->out;
    // An array emptied from outside starts over.
    if (o.awaiting_got.empty()) {
        o.awaiting_by_file.clear();
        o.awaiting_holes.clear();
        o.awaiting_live = 0;
    }
    int slot;
    if (f.wire_name.empty()) {
        // Nothing can name it: it stays a hole.
        o.awaiting_holes.push_back((int)o.awaiting_got.size());
        o.awaiting_got.push_back(file_info{});
        return;
    }
    if (!o.awaiting_holes.empty()) {
        slot = o.awaiting_holes.back();
        o.awaiting_holes.pop_back();
        o.awaiting_got[slot] = f;
    } else {
        slot = (int)o.awaiting_got.size();
        o.awaiting_got.push_back(f);
    }
    o.awaiting_by_file[awaiting_key(f.wire_name, f.size, f.mtime)].push_back(slot);
    o.awaiting_live++;
}

int find_awaiting(const session_state* s, const char* name, int64_t size, int64_t time)
{
    auto it = s->out.awaiting_by_file.find(awaiting_key(name, size, time));
    return it == s->out.awaiting_by_file.end() || it->second.empty() ? -1 : it->second.front();
}

void drop_awaiting(session_state* s, int index)
{
    outgoing_transfer& o = s->out;
    if (index < 0 || index >= (int)o.awaiting_got.size() || o.awaiting_got[index].wire_name.empty())
        return;
    const file_info& f = o.awaiting_got[index];
    auto it = o.awaiting_by_file.find(awaiting_key(f.wire_name, f.size, f.mtime));
    if (it != o.awaiting_by_file.end()) {
        std::deque<int>& slots = it->second;
        for (auto p = slots.begin(); p != slots.end(); ++p)
            if (*p == index) {
                slots.erase(p);
                break;
            }
        if (slots.empty()) o.awaiting_by_file.erase(it);
    }
    o.awaiting_got[index] = file_info{};
    o.awaiting_holes.push_back(index);
    if (--o.awaiting_live > 0) return;
    std::vector<file_info>().swap(o.awaiting_got);
    o.awaiting_by_file.clear();
    std::vector<int>().swap(o.awaiting_holes);
    o.awaiting_live = 0;
}

int handle_M_GET(session_state* s, char* arg, int, config* cfg)
{
    char* w[4];
    if (!split_msg_args(4, w, arg, "M_GET", s)) return 0;
    if (const char* msg = time_parse_error(w[2]))
        Log(1, "File time parsing error: %s! (M_GET \"%s %s %s %s\")", msg,
            str_printable(w[0]).c_str(), str_printable(w[1]).c_str(), str_printable(w[2]).c_str(),
            str_printable(w[3]).c_str());
    const char* name = w[0];
    int64_t size = 0, time = 0, offset = 0;
    bool valid = read_size_time(w, &size, &time);
    bool offset_ok = wire_number(w[3], &offset);

    for (int i = valid ? find_awaiting(s, name, size, time) : -1; i >= 0; i = -1) {
        if (s->out.send_file.stream) {
            // The interrupted file waits in the slot to be asked for again.
            std::fclose(s->out.send_file.stream);
            s->out.send_file.stream = nullptr;
            std::swap(s->out.send_file, s->out.awaiting_got[i]);
        } else {
            s->out.send_file = s->out.awaiting_got[i];
            drop_awaiting(s, i);
        }
        // A status item never has a file of its own to open.
        if (s->out.send_file.kind != 's') {
            std::string path = send_path(&s->out.send_file, cfg);
            s->out.send_file.stream = open_for_sending(path.c_str(), s);
            if (!s->out.send_file.stream) {
                Log(1, "GET: %s: %s", path.c_str(), error_text(os_errno()));
                s->out.send_file = file_info{};
            }
        }
        break;
    }

    int rc = 1;
    file_info& f = s->out.send_file;
    if ((!f.stream && !s->out.offset_asked) || !valid || !same_file(&f, name, size, time)) {
        Log(1, "unexpected M_GET for %s", str_printable(name).c_str());
        rc = 0;
    } else if (!offset_ok) {
        Log(1, "GET: error seeking %s to %s: %s", str_printable(name).c_str(),
            str_printable(w[3]).c_str(), "not a decimal offset");
        if (f.stream) give_up_file(s, cfg);
        rc = 0;
    } else if (!f.stream) {
        queue_commandf(s, M_FILE, "%s %" PRId64 " %" PRId64 " %" PRId64, f.wire_name.c_str(),
                       f.size, f.mtime, offset);
        // The remote completes the file it holds on an empty data block.
        if (offset == f.size) s->out.send_empty_block = true;
        if (offset == f.size && s->hs.opt.we_nd) {
            s->out.got_wait = true;
            Log(5, "Waiting for M_GOT");
            s->out.offset_asked = false;
            return 1;
        }
        ND_set_status("", &f.dest, cfg);
        s->out.send_file = file_info{};
    } else if (offset > f.size || os_fseek(f.stream, offset, SEEK_SET) != 0) {
        const char* why = offset > f.size ? "offset beyond the end of the file"
                                          : error_text(os_errno());
        Log(1, "GET: error seeking %s to %" PRId64 ": %s", str_printable(name).c_str(), offset,
            why);
        give_up_file(s, cfg);
        rc = 0;
    } else {
        Log(2, "sending %s from %" PRId64, str_printable(name).c_str(), offset);
        queue_commandf(s, M_FILE, "%s %" PRId64 " %" PRId64 " %" PRId64, f.wire_name.c_str(),
                       f.size, f.mtime, offset);
    }

    ND_set_status("", &s->out.ND_addr, cfg);
    s->out.ND_addr.zone = -1;
    if (s->hs.opt.we_nd) stop_waiting(s);
    s->out.offset_asked = false;
    return rc;
}

int handle_M_GOT(session_state* s, char* arg, int, config* cfg)
{
    std::string status;
    bool have_status = false;
    if (s->hs.opt.we_nr && !s->hs.opt.we_nd) {
        ND_set_status("", &s->out.ND_addr, cfg);
    } else {
        status = arg;
        have_status = true;
    }

    char* w[3];
    if (!split_msg_args(3, w, arg, "M_GOT", s)) return 0;
    if (const char* msg = time_parse_error(w[2]))
        Log(1, "File time parsing error: %s! (M_GOT \"%s %s %s\")", msg,
            str_printable(w[0]).c_str(), str_printable(w[1]).c_str(), str_printable(w[2]).c_str());
    int64_t size = 0, time = 0;
    if (!read_size_time(w, &size, &time)) return 1;
    const char* name = w[0];

    int rc = 1;
    file_info& f = s->out.send_file;
    if (same_file(&f, name, size, time)) {
        Log(2, "remote already has %s", f.wire_name.c_str());
        if (f.stream) std::fclose(f.stream);
        f.stream = nullptr;
        s->out.ND_addr = f.dest;
        log_nd_addr(s);
        if (have_status)
            rc = ND_set_status(s->out.offset_asked ? "" : status.c_str(), &s->out.ND_addr, cfg);
        s->out.offset_asked = false;
        stop_waiting(s);
        spool_file(s, &f, cfg);
        s->out.send_file = file_info{};
        return rc;
    }

    if (int i = find_awaiting(s, name, size, time); i >= 0) {
        const file_info& done = s->out.awaiting_got[i];
        s->out.sent_bytes += (uint64_t)done.size;
        s->out.sent_count++;
        s->out.ND_addr = done.dest;
        log_nd_addr(s);
        int64_t secs = time_now() - done.started;
        if (secs < 1) secs = 1;
        Log(2, "sent: %s (%" PRId64 ", %.2f CPS, %s)", done.local_path.c_str(), done.size,
            (double)done.size / (double)secs, addr_string(done.dest).c_str());
        if (have_status)
            rc = ND_set_status(s->out.offset_asked || !s->hs.opt.we_nd ? "" : status.c_str(),
                               &s->out.ND_addr, cfg);
        stop_waiting(s);
        call_perl_after_sent(s, i, cfg);
        spool_file(s, &s->out.awaiting_got[i], cfg);
        drop_awaiting(s, i);
        return rc;
    }
    return rc;
}

int handle_M_SKIP(session_state* s, char* arg, int, config* cfg)
{
    char* w[3];
    if (!split_msg_args(3, w, arg, "M_SKIP", s)) return 0;
    if (const char* msg = time_parse_error(w[2]))
        Log(1, "File time parsing error: %s! (M_SKIP \"%s %s %s\")", msg,
            str_printable(w[0]).c_str(), str_printable(w[1]).c_str(), str_printable(w[2]).c_str());
    int64_t size = 0, time = 0;
    if (read_size_time(w, &size, &time)) {
        const char* name = w[0];
        for (int i = find_awaiting(s, name, size, time); i >= 0; i = find_awaiting(s, name, size, time)) {
            s->out.remote_skipped = true;
            Log(2, "%s skipped by remote", s->out.awaiting_got[i].wire_name.c_str());
            s->out.ND_addr = s->out.awaiting_got[i].dest;
            drop_awaiting(s, i);
        }
        // Also a status item, which has no stream: left in send_file it
        // would keep the batch from ever ending.
        if (same_file(&s->out.send_file, name, size, time)) {
            s->out.remote_skipped = true;
            if (s->out.send_file.stream) std::fclose(s->out.send_file.stream);
            Log(2, "%s skipped by remote", s->out.send_file.wire_name.c_str());
            s->out.send_file = file_info{};
        }
    }

    ND_set_status("", &s->out.ND_addr, cfg);
    s->out.ND_addr.zone = -1;
    if (s->hs.opt.we_nd || s->hs.opt.we_nr) {
        s->out.offset_asked = false;
        stop_waiting(s);
    }
    return 1;
}
