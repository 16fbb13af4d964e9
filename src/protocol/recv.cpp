// The receiving side of a session. An announced file is screened (hook,
// skip rules, a copy already in the inbound, a partial that cannot be
// opened), its offset is agreed with the sender, its blocks are written to
// the partial, and once complete it is confirmed and moved into the
// inbound; in the remote's ND mode the move waits for the next
// announcement or the end of the batch so that no file is stored twice.
#include "protocol/recv.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "ftn/addr.h"
#include "inbound/inbound.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "protocol/frame.h"
#include "protocol/numbers.h"
#include "protocol/session_calls.h"
#include "platform/clock.h"
#include "util/files.h"
#include "platform/mask.h"
#include "util/number.h"
#include "util/str.h"

namespace {

const ftn_addr* remote_list(session_state* s)
{
    return s->hs.remote_addrs.empty() ? nullptr : s->hs.remote_addrs.data();
}

int remote_count(const session_state* s) { return (int)s->hs.remote_addrs.size(); }

int64_t file_pos(FILE* f) { return os_ftell(f); }

bool all_digits(const char* w)
{
    if (!*w) return false;
    for (; *w; ++w)
        if (*w < '0' || *w > '9') return false;
    return true;
}


// Malformed M_FILE values end the session with the same answer as a
// message that cannot be split: the sender keeps the file.
int refuse_args(session_state* s, const char* what, char** w)
{
    Log(1, "M_FILE: bad %s (M_FILE \"%s %s %s %s\")", what, str_printable(w[0]).c_str(),
        str_printable(w[1]).c_str(), str_printable(w[2]).c_str(), str_printable(w[3]).c_str());
    queue_commandf(s, M_ERR, "%s: cannot parse args", "M_FILE");
    return 0;
}

// Answers the announced file without receiving it: M_GOT makes the sender
// drop it, M_SKIP makes it keep it for later.
void answer_without_receiving(session_state* s, int type)
{
    file_info& f = s->in.recv_file;
    queue_commandf(s, type, "%s %" PRId64 " %" PRIu64, f.wire_name.c_str(), f.size,
                   (uint64_t)f.mtime);
    if (f.stream) std::fclose(f.stream);
    f = file_info{};
}

// Screens a file not yet open; 1 when it was answered without receiving.
int screened_out(session_state* s, int64_t offset, config* cfg)
{
    file_info& f = s->in.recv_file;
    int rc = call_perl_before_recv(s, offset, cfg);
    if (rc > 0) {
        Log(1, "skipping %s (%sdestructive, %" PRId64 " byte(s), by Perl before_recv)",
            str_printable(f.wire_name.c_str()).c_str(), rc == 2 ? "" : "non-", f.size);
        answer_without_receiving(s, rc == 2 ? M_GOT : M_SKIP);
        return 1;
    }
    if (const skip_rule* r = match_skip_rule(s, cfg)) {
        Log(1, "skipping %s (%sdestructive, %" PRId64 " byte(s), mask %s)",
            str_printable(f.wire_name.c_str()).c_str(), r->destr ? "" : "non-", f.size,
            r->mask.c_str());
        answer_without_receiving(s, r->destr ? M_GOT : M_SKIP);
        return 1;
    }
    char have[PATH_BUF];
    if (inbound_have(f.wire_name.c_str(), f.size, f.mtime, s->in.inbound_dir, have)) {
        Log(2, "already have %s (%s, %" PRId64 " byte(s))",
            str_printable(f.wire_name.c_str()).c_str(), str_printable(have).c_str(), f.size);
        inbound_drop_leftover(f.wire_name.c_str(), f.size, f.mtime, remote_list(s), remote_count(s),
                              s->in.inbound_dir, cfg);
        answer_without_receiving(s, M_GOT);
        return 1;
    }
    if (!s->in.refuse_rest) {
        f.stream = inbound_open(f.wire_name.c_str(), f.size, f.mtime, remote_list(s), remote_count(s),
                                s->in.inbound_dir, s->hs.security, cfg, &f.partial_path);
        if (!f.stream) s->in.refuse_rest = true;
        // The data is held back in recv_pending and written in large pieces
        // already; a stream buffer would only split each into two writes.
        else std::setvbuf(f.stream, nullptr, _IONBF, 0);
    }
    if (s->in.refuse_rest) {
        // No room or no partial: the remote keeps this and every later file.
        Log(2, "skipping %s (non-destructive)", str_printable(f.wire_name.c_str()).c_str());
        answer_without_receiving(s, M_SKIP);
        return 1;
    }
    return 0;
}

} // namespace

int split_msg_args(int count, char** words, char* text, const char* name, session_state* s)
{
    if (split_words(count, words, text, name)) return 1;
    queue_commandf(s, M_ERR, "%s: cannot parse args", name);
    return 0;
}

const skip_rule* match_skip_rule(session_state* s, config* cfg)
{
    int kind = (s->hs.known_remote ? ATYPE_LISTED : ATYPE_UNLISTED) |
               (s->hs.security == SECURE ? ATYPE_SECURE : ATYPE_UNSECURE);
    for (const skip_rule& r : cfg->skip) {
        if (!(r.atype & kind) ||
            !mask_match(r.mask.c_str(), s->in.recv_file.wire_name.c_str(), true))
            continue;
        // The first matching rule decides alone, also when it lets the file in.
        if (r.size == -1 || s->in.recv_file.size < r.size) return nullptr;
        return &r;
    }
    return nullptr;
}

int handle_M_FILE(session_state* s, char* arg, int, config* cfg)
{
    // Before the password step nobody is authorised to write into the
    // inbound; with a shared temp-inbound such a file could even grow a
    // partial of the node whose address the remote merely claimed.
    if (!s->hs.settled()) {
        Log(1, "unexpected M_FILE before the handshake is complete");
        queue_command(s, M_ERR, "unexpected M_FILE before the handshake is complete", nullptr);
        return 0;
    }
    char* w[4];
    if (!split_msg_args(4, w, arg, "M_FILE", s)) return 0;

    int64_t size = 0, offset = -1;
    bool ask_offset = std::strcmp(w[3], "-1") == 0;
    if (!wire_number(w[1], &size)) return refuse_args(s, "size", w);
    if (!all_digits(w[2])) return refuse_args(s, "time", w);
    // A time beyond the 64-bit range would be confirmed as a time the sender
    // never announced: it could not match its file and would send it again.
    int64_t announced_time = 0;
    if (!wire_number(w[2], &announced_time)) {
        const char* time_msg = time_parse_error(w[2]);
        Log(1, "File time parsing error: %s! (M_FILE \"%s %s %s %s\")", time_msg,
            str_printable(w[0]).c_str(), str_printable(w[1]).c_str(), str_printable(w[2]).c_str(),
            str_printable(w[3]).c_str());
        return refuse_args(s, "time", w);
    }
    if (!ask_offset && !wire_number(w[3], &offset)) return refuse_args(s, "offset", w);

    // Held whole: a name cut to fit would be confirmed as a file the sender
    // never had. The inbound stores it under a shortened name.
    const std::string name = w[0];
    if (name.size() > WIRE_NAME_HELD_MAX) return refuse_args(s, "name", w);
    file_info& f = s->in.recv_file;

    if (!f.wire_name.empty() && f.wire_name != name) {
        Log(1, "receiving of %s interrupted", str_printable(f.wire_name.c_str()).c_str());
        close_interrupted(s, cfg);
    }

    if (s->hs.opt.remote_nd && !s->in.pending_rename.wire_name.empty()) {
        int ok = finish_received(s, &s->in.pending_rename, cfg);
        if (ok && s->hs.freq_claims > 0 && is_req(s->in.pending_rename.wire_name.c_str()))
            s->hs.freq_claims--;
        s->in.pending_rename = file_info{};
        if (!ok) return 0;
    }

    if (f.wire_name.empty()) {
        f.started = time_now();
        f.wire_name = name;
        f.size = size;
        f.mtime = announced_time;
    }

    if (ask_offset) {
        Log(6, "got offset request for %s", str_printable(name.c_str()).c_str());
        if (!s->hs.opt.remote_nr) {
            s->hs.opt.remote_nr = true;
            if (!s->hs.opt.remote_nd) Log(3, "remote is in NR mode");
        }
    }

    if (!f.stream && screened_out(s, offset, cfg)) return 1;

    int64_t pos = file_pos(f.stream);
    if (!ask_offset && offset == pos) {
        // This announcement answers one of our M_GETs, also at offset 0 when
        // a remote outside NR mode had offered to resume from further on than
        // we hold. One that came without an M_GET (a sender resuming a
        // complete file by itself) must not take the count below zero: the
        // batch could never end.
        if (s->in.gets_pending > 0) s->in.gets_pending--;
        Log(3, "receiving %s (%" PRId64 " byte(s), off %" PRId64 ")",
            str_printable(f.wire_name.c_str()).c_str(), f.size, offset);
        if (os_fseek(f.stream, offset, SEEK_SET) != 0) {
            Log(1, "fseek: %s", error_text(os_errno()));
            return 0;
        }
        s->in.recv_pos = offset;
        return 1;
    }

    Log(2, "have %" PRId64 " byte(s) of %s", pos, str_printable(f.wire_name.c_str()).c_str());
    queue_commandf(s, M_GET, "%s %" PRId64 " %" PRIu64 " %" PRId64, f.wire_name.c_str(), f.size,
                   (uint64_t)f.mtime, pos);
    s->in.gets_pending++;
    std::fclose(f.stream);
    // The file comes again from the offset asked for; until then an empty
    // partial is not kept, so announcements alone leave nothing behind.
    if (pos == 0) drop_empty_partial(s, cfg);
    f = file_info{};
    return 1;
}

int flush_received(session_state* s)
{
    std::vector<unsigned char>& p = s->in.recv_pending;
    if (p.empty()) return 1;
    FILE* stream = s->in.recv_file.stream;
    bool ok = stream && std::fwrite(p.data(), 1, p.size(), stream) == p.size() &&
              std::fflush(stream) == 0;
    p.clear();
    if (!ok) {
        Log(1, "write error: %s", error_text(os_errno()));
        return 0;
    }
    return 1;
}

int receive_block(session_state* s, unsigned char* block, int n, config* cfg)
{
    file_info& f = s->in.recv_file;
    int64_t pos = s->in.recv_pos;
    // Checked before writing, so the partial keeps only what belongs to the
    // file and stays good for a later resume.
    if (n > 0 && pos + n > f.size) {
        Log(1, "rcvd %" PRId64 " extra bytes!", pos + n - f.size);
        flush_received(s);
        return 0;
    }
    if (n > 0) {
        // Held back no longer than one input read asks for room: a remote
        // that sends faster than the disk takes never makes it grow more.
        if (s->in.recv_pending.size() + (size_t)n > (size_t)READ_AHEAD_SIZE && !flush_received(s))
            return 0;
        s->in.recv_pending.insert(s->in.recv_pending.end(), block, block + n);
        pos += n;
        s->in.recv_pos = pos;
    }
    if (cfg->percents && f.size > 0) {
        std::printf("%-20.20s %3.0f%%\r", str_printable(f.wire_name.c_str()).c_str(),
                    (double)pos * 100.0 / (double)f.size);
        std::fflush(stdout);
    }
    if (pos == f.size) {
        if (!flush_received(s)) return 0;
        int rc = std::fclose(f.stream);
        f.stream = nullptr;
        if (rc != 0) {
            Log(1, "Cannot fclose(%s): %s!", str_printable(f.wire_name.c_str()).c_str(),
                error_text(os_errno()));
            return 0;
        }
        if (s->hs.opt.remote_nd) {
            Log(5, "File %s complete received, waiting for renaming",
                str_printable(f.wire_name.c_str()).c_str());
            s->in.pending_rename = f;
        } else if (!finish_received(s, &f, cfg)) {
            return 0;
        }
        queue_commandf(s, M_GOT, "%s %" PRId64 " %" PRIu64, f.wire_name.c_str(), f.size,
                       (uint64_t)f.mtime);
        f = file_info{};
    }
    return 1;
}

void close_interrupted(session_state* s, config* cfg)
{
    file_info& f = s->in.recv_file;
    if (f.stream) {
        // What came before the break is kept for the resume.
        flush_received(s);
        int64_t len;
        if (is_pkt(f.wire_name.c_str())) {
            // A cut packet is useless to a tosser; the remote sends it again whole.
            Log(2, "%s: partial .pkt", str_printable(f.wire_name.c_str()).c_str());
            len = 0;
        } else {
            len = file_pos(f.stream);
            if (len == 0)
                Log(4, "%s: empty partial", str_printable(f.wire_name.c_str()).c_str());
        }
        std::fclose(f.stream);
        f.stream = nullptr;
        if (len == 0)
            inbound_reject(f.wire_name.c_str(), f.size, f.mtime, remote_list(s), remote_count(s),
                           s->in.inbound_dir, cfg);
    }
    f = file_info{};
}

void drop_empty_partial(session_state* s, config* cfg)
{
    const file_info& f = s->in.recv_file;
    inbound_drop_empty(f.wire_name.c_str(), f.size, f.mtime, remote_list(s), remote_count(s),
                       s->in.inbound_dir, cfg);
}

int finish_received(session_state* s, file_info* f, config* cfg)
{
    char final_path[PATH_BUF];
    if (!inbound_finish(f->wire_name.c_str(), f->size, f->mtime, remote_list(s), remote_count(s),
                        s->in.inbound_dir, final_path, s, cfg, f->partial_path.c_str()))
        return 0;
    if (final_path[0]) {
        if (call_check_flag_exec(s, final_path, cfg)) call_srif_fill_received(s, final_path, cfg);
        received_entry e;
        str_copy_n(e.path, final_path, sizeof e.path);
        s->in.received_list.push_back(e);
    }
    s->in.recv_bytes += (uint64_t)f->size;
    s->in.recv_count++;
    int64_t elapsed = time_now() - f->started;
    if (elapsed <= 0) elapsed = 1;
    char addr[FTN_ADDR_TEXT] = "?";
    if (remote_count(s) > 0) addr_print(addr, &s->hs.remote_addrs[0], 0);
    Log(2, "rcvd: %s (%" PRId64 ", %.2f CPS, %s)", str_printable(f->wire_name.c_str()).c_str(),
        f->size, (double)f->size / (double)elapsed, addr);
    return 1;
}
