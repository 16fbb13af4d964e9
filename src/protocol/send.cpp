// Starting the next outgoing file: from the send queue or line by line
// from a flow file, named for the wire and announced with M_FILE; and the
// readdressing of packets for shared addresses as their first block
// leaves.
#include <cctype>
#include <cinttypes>
#include <cstring>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/packet_name.h"
#include "outbound/queue.h"
#include "protocol/hooks.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "protocol/frame.h"
#include "protocol/send.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/misc.h"
#include "util/path.h"
#include "util/str.h"

FILE* open_for_sending(const char* path, session_state* s)
{
    FILE* f = std::fopen(path, "rb");
    // Blocks are a few KiB; reading the file in larger pieces saves a
    // system call for most of them. The size goes with a buffer of our own:
    // without one the C library may keep its own size.
    if (f) {
        if (s->out.send_read_buf.empty()) s->out.send_read_buf.resize(SEND_READ_BUF_SIZE);
        std::setvbuf(f, s->out.send_read_buf.data(), _IOFBF, s->out.send_read_buf.size());
    }
    return f;
}

namespace {

// A letter outside the urgency order replaces the best flavour; no
// flavour at all never does.
void note_flavour(session_state* s, char flavour)
{
    static const char order[] = "IiCcDdOoFfHh";
    if (!flavour) return;
    const char* p = std::strchr(order, flavour);
    const char* cur = s->out.best_flavour ? std::strchr(order, s->out.best_flavour) : nullptr;
    if (!p || !cur || p < cur) s->out.best_flavour = flavour;
}

// An ASO name: "zone.net.node.point.ext" with a three-character extension.
bool aso_name(const char* name)
{
    const char* p = name;
    for (int i = 0; i < 4; i++) {
        if (!std::isdigit((unsigned char)*p)) return false;
        while (std::isdigit((unsigned char)*p)) p++;
        if (*p++ != '.') return false;
    }
    if (std::strlen(p) != 3) return false;
    for (; *p; p++)
        if (std::isspace((unsigned char)*p)) return false;
    return true;
}


// Gives up on the file just prepared in send_file as if it had been sent.
void drop_prepared(session_state* s, config* cfg)
{
    if (s->out.send_file.stream) std::fclose(s->out.send_file.stream);
    s->out.send_file.stream = nullptr;
    spool_file(s, &s->out.send_file, cfg);
    s->out.send_file = file_info{};
}

// The next line of the open flow file whose file can be opened, prepared
// in send_file with its stream, size and time. 0 at the flow file's end
// (the flow file is then closed and, when done, deleted).
int next_flow_file(session_state* s, config* cfg)
{
    file_info& f = s->out.send_file;
    for (;;) {
        f.flow_path = s->out.flow_file.local_path;
        char action = 0;
        char line[PATH_BUF];
        int64_t line_start = -1;
        if (!read_flow_line_at(line, &action, &line_start, s->out.flow_file.stream)) {
            std::fclose(s->out.flow_file.stream);
            std::string flow = s->out.flow_file.local_path;
            s->out.flow_file = file_info{};
            s->out.flow_done.clear();
            s->out.send_file = file_info{};
            session_remove_from_spool(s, flow.c_str(), nullptr, 0, cfg);
            return 0;
        }
        f.local_path = line;
        f.flow_line = line_start;
        if (s->out.flow_done.count(f.local_path)) {
            // Confirmed already under an earlier line: this one is done too.
            open_flow own{s->out.flow_file.stream, s->out.flow_file.local_path.c_str()};
            remove_from_spool_at(&own, f.flow_path.c_str(), line, line_start, 0, nullptr, cfg);
            continue;
        }
        std::optional<std::string> mapped = map_path(f.local_path.c_str(), cfg);
        if (mapped && !mapped->empty())
            Log(5, "%s mapped to %s", f.local_path.c_str(), mapped->c_str());
        const char* path = mapped ? mapped->c_str() : f.local_path.c_str();
        FILE* stream = open_for_sending(path, s);
        const char* why = nullptr;
        os_stat_info st;
        if (!stream || !os_stat(path, &st))
            why = error_text(os_errno());
        else if (st.is_dir)
            why = "is a directory";
        else if (st.size > os_max_file_size())
            why = "larger than a file can be on this system";
        if (!why) {
            f.stream = stream;
            f.size = st.size;
            f.mtime = st.mtime;
            f.after_send = action;
            f.kind = 0;
            f.dest = s->out.flow_file.dest;
            return 1;
        }
        Log(1, "start_file_transfer: %s: %s", path, why);
        if (stream) std::fclose(stream);
        session_remove_from_spool(s, f.flow_path.c_str(), f.local_path.c_str(), 0, cfg,
                                  f.flow_line);
    }
}

// A file from the queue item, prepared in send_file (a flow file is kept
// open in flow_file instead). 0 when it cannot be opened.
int open_item(session_state* s, queue_item* item)
{
    file_info& f = s->out.send_file;
    note_flavour(s, item->flavour);
    FILE* stream = nullptr;
    int64_t size = item->size, mtime = item->time;
    if (item->kind != 's') {
        stream = item->kind == 'l' ? std::fopen(item->path, "rb+") : open_for_sending(item->path, s);
        os_stat_info st;
        if (!stream || !os_stat(item->path, &st)) {
            Log(1, "%s: cannot open: %s", item->path, error_text(os_errno()));
            if (stream) std::fclose(stream);
            return 0;
        }
        if (st.size > os_max_file_size()) {
            Log(1, "%s: cannot send: larger than a file can be on this system", item->path);
            std::fclose(stream);
            return 0;
        }
        size = st.size;
        mtime = st.mtime;
    }
    if (item->kind == 'l') {
        s->out.flow_file = file_info{};
        s->out.flow_done.clear();
        s->out.flow_file.stream = stream;
        s->out.flow_file.local_path = item->path;
        s->out.flow_file.after_send = item->action;
        s->out.flow_file.kind = 'l';
        s->out.flow_file.size = size;
        s->out.flow_file.mtime = mtime;
        s->out.flow_file.dest = item->address;
    } else {
        f.local_path = item->path;
        f.flow_path.clear();
        f.after_send = item->action;
        f.kind = item->kind;
        f.stream = stream;
        f.size = size;
        f.mtime = mtime;
    }
    f.dest = item->address;
    if (!s->hs.opt.we_nd) s->out.ND_addr = item->address;
    Log(8, "cur remote addr is %u:%u/%u.%u", (unsigned)item->address.zone,
        (unsigned)item->address.net, (unsigned)item->address.node, (unsigned)item->address.point);
    return 1;
}

uint16_t get16(const unsigned char* b, int off) { return (uint16_t)(b[off] | b[off + 1] << 8); }
void put16(unsigned char* b, int off, int v)
{
    b[off] = (unsigned char)(v & 0xff);
    b[off + 1] = (unsigned char)((v >> 8) & 0xff);
}

} // namespace

std::string send_path(const file_info* f, const config* cfg)
{
    std::optional<std::string> mapped;
    if (!f->flow_path.empty()) mapped = map_path(f->local_path.c_str(), cfg);
    return mapped ? *mapped : f->local_path;
}

void make_wire_name(file_info* f, const config* cfg)
{
    char name[256];
    if (f->kind == 'm' && f->size > 60) {
        f->wire_name = packet_wire_name(f->local_path);
        return;
    }
    if (f->kind == 'm' || f->kind == 'r') {
        f->wire_name = random_file_name(f->kind == 'm' ? "pkt" : "req");
        return;
    }
    if (f->kind == 's') {
        // The name the remote confirmed last time, already in wire form.
        f->wire_name = f->local_path.substr(0, WIRE_NAME_MAX);
        return;
    }
    str_copy_n(name, base_name(f->local_path.c_str()), sizeof name);
    char* dot = std::strrchr(name, '.');
    if (dot && std::strlen(dot + 1) == 3) {
        char* ext = dot + 1;
        if (ext[0] >= '0' && ext[0] <= '6' && ext[1] == '#') {
            static const char* const days[] = {"su", "mo", "tu", "we", "th", "fr", "sa"};
            const char* d = days[ext[0] - '0'];
            ext[0] = d[0];
            ext[1] = d[1];
        }
        if (cfg->aso && is_arcmail(name) && aso_name(name)) {
            char aso_ext[4];
            str_copy_n(aso_ext, ext, sizeof aso_ext);
            str_copy_n(name, random_file_name(aso_ext).c_str(), sizeof name);
        }
    }
    f->wire_name = str_escape(name, 1 | 2);
    if (f->wire_name.size() <= WIRE_NAME_MAX) return;
    // Cut on the wire, an escape could be split; the plain name gives way
    // (its stem first) until its wire form fits.
    for (size_t room = std::strlen(name); room > 0 && f->wire_name.size() > WIRE_NAME_MAX; room--)
        f->wire_name = str_escape(fit_file_name(name, "", room).c_str(), 1 | 2);
    Log(2, "name of %s too long for the remote, sent as %s", str_printable(f->local_path.c_str()).c_str(),
        str_printable(f->wire_name.c_str()).c_str());
}

int start_file_transfer(session_state* s, queue_item* item, config* cfg)
{
    if (s->out.send_file.stream) std::fclose(s->out.send_file.stream);
    s->out.send_file = file_info{};
    file_info& f = s->out.send_file;

    if (!s->out.flow_file.stream) {
        if (!item || !open_item(s, item)) return 0;
    }
    if (s->out.flow_file.stream && !next_flow_file(s, cfg)) return 0;

    s->out.got_wait = false;
    Log(9, "Dont waiting for M_GOT");
    f.started = time_now();
    make_wire_name(&f, cfg);
    log_progress_start(&f.progress, 0, f.size, os_monotonic_ms());

    if (is_pkt(f.wire_name.c_str()) && f.size <= 60) {
        Log(3, "skip empty pkt %s, %" PRId64 " bytes", f.local_path.c_str(), f.size);
        drop_prepared(s, cfg);
        return 0;
    }
    if (call_perl_before_send(s, cfg) > 0) {
        Log(3, "sending %s aborted by Perl before_send()", f.local_path.c_str());
        drop_prepared(s, cfg);
        return 0;
    }

    Log(3, "sending %s as %s (%" PRId64 ")", f.local_path.c_str(), f.wire_name.c_str(), f.size);
    if (s->hs.opt.we_nr) {
        queue_commandf(s, M_FILE, "%s %" PRId64 " %" PRId64 " -1", f.wire_name.c_str(), f.size,
                       f.mtime);
        s->out.offset_asked = true;
    } else if (!f.stream) {
        queue_commandf(s, M_FILE, "%s %" PRId64 " %" PRId64 " %" PRId64, f.wire_name.c_str(),
                       f.size, f.mtime, f.size);
        // The remote completes a file announced at its full size only when
        // a data block, here an empty one, follows.
        s->out.send_empty_block = true;
    } else {
        queue_commandf(s, M_FILE, "%s %" PRId64 " %" PRId64 " 0", f.wire_name.c_str(), f.size,
                       f.mtime);
    }
    return 1;
}

void rewrite_shared_dest(session_state* s, unsigned char* block, int n, config* cfg)
{
    file_info& f = s->out.send_file;
    if (n <= 59 || !is_pkt(f.wire_name.c_str())) return;
    if (f.stream && os_ftell(f.stream) != n) return;
    if (get16(block, 18) != 2) return;
    if (!(block[44] & 1) || block[40] != block[45] || block[41] != block[44]) return;

    Log(9, "First block of %s", f.local_path.c_str());
    int zone = get16(block, 48), net = get16(block, 22), node = get16(block, 2),
        point = get16(block, 52);
    Log(7, "Dest: %d:%d/%d.%d", zone, net, node, point);

    const ftn_addr* remote = nullptr;
    if (s->called_node)
        remote = &s->called_node->addr;
    else if (!s->hs.remote_addrs.empty())
        remote = &s->hs.remote_addrs[0];
    if (!remote) return;
    for (const share_group& g : cfg->share) {
        if (g.shared.zone != zone || g.shared.net != net || g.shared.node != node ||
            g.shared.point != point)
            continue;
        put16(block, 48, remote->zone);
        put16(block, 22, remote->net);
        put16(block, 2, remote->node);
        put16(block, 52, remote->point);
        Log(7, "Change dest to: %d:%d/%d.%d", remote->zone, remote->net, remote->node,
            remote->point);
        return;
    }
}

// Whether another file of the flow file than the one at flow_line is
// still being sent or awaits its answer.
static bool flow_has_pending(const session_state* s, const char* flow_path, int64_t flow_line)
{
    auto other = [&](const file_info& f) {
        return !f.wire_name.empty() && f.flow_path == flow_path && f.flow_line != flow_line;
    };
    if (other(s->out.send_file)) return true;
    for (const file_info& f : s->out.awaiting_got)
        if (other(f)) return true;
    return false;
}

int session_remove_from_spool(session_state* s, const char* flow_path, const char* file_path,
                              char action, config* cfg, int64_t flow_line)
{
    open_flow own{s->out.flow_file.stream, s->out.flow_file.local_path.c_str()};
    std::string kill_later;
    int rc;
    if (flow_line >= 0 && file_path && flow_path && *flow_path) {
        // The line handed out is marked by itself, however long the flow
        // file. Once the flow file has been read to its end, the last of
        // its files to be answered has it looked at whole, so that a flow
        // file with nothing left goes.
        bool reading = own.stream && flow_path == s->out.flow_file.local_path;
        rc = remove_from_spool_at(&own, flow_path, file_path, flow_line, action, &kill_later, cfg);
        if (reading)
            s->out.flow_done.insert(file_path);
        else if (rc && !flow_has_pending(s, flow_path, flow_line))
            remove_from_spool(nullptr, flow_path, nullptr, 0, nullptr, cfg);
    } else {
        rc = remove_from_spool(&own, flow_path, file_path, action, &kill_later, cfg);
    }
    if (!kill_later.empty()) {
        kill_entry k{};
        str_copy_n(k.path, kill_later.c_str(), sizeof k.path);
        k.kind = 's';
        s->kill_list.push_back(k);
    }
    return rc;
}

void spool_file(session_state* s, const file_info* f, config* cfg)
{
    // A status item's name is the one the remote confirmed last time, read
    // back from the link status file: nothing is ever applied to it.
    if (f->kind == 's') {
        session_remove_from_spool(s, nullptr, f->local_path.c_str(), 0, cfg);
        return;
    }
    session_remove_from_spool(s, f->flow_path.c_str(), f->local_path.c_str(), f->after_send, cfg,
                              f->flow_line);
    if (f->kind == 'm') packet_name_forget(f->local_path);
}
