// The session driver. One loop per session waits on the socket, moves
// blocks through the pumps, starts outgoing files and ends batches; the end
// of the session is decided on the flow-control flags, not on how the loop
// was left, so a session broken after it settled still counts as done.
#include "protocol/driver.h"
#include "protocol/status.h"

#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/queue.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "config/switches.h"
#include "exec/exec.h"
#include "protocol/frame.h"
#include "ftn/hostlist.h"
#include "outbound/bsy.h"
#include "protocol/binlog.h"
#include "protocol/handshake.h"
#include "protocol/nonblock.h"
#include "protocol/recv.h"
#include "protocol/send.h"
#include "protocol/sessions.h"
#include "protocol/session_calls.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/str.h"

static bool file_active(const file_info& f) { return f.stream || !f.wire_name.empty(); }

// The time-out as a poll wait; a huge configured value must not wrap into
// a negative (endless) wait.
static int timeout_ms(const config* cfg)
{
    int64_t ms = (int64_t)cfg->timeout * 1000;
    return ms > 2147483647 ? 2147483647 : (int)ms;
}

bool batch_settled(const session_state* s)
{
    return s->eob_received && s->eob_sent && s->out.awaiting_got.empty() &&
           s->in.gets_pending == 0 && !file_active(s->in.recv_file) &&
           !file_active(s->out.send_file);
}

int session_open(session_state* s, os_socket sock, ftn_node* node, config* cfg)
{
    s->sock = sock;
    s->called_node = node;
    s->session_start = time_now();

    handshake_state& hs = s->hs;
    str_copy_n(hs.session_pwd, "-", sizeof hs.session_pwd);
    hs.opt.we_want_nr = node && (node->NR == 1 || node->ND == 1);
    hs.opt.remote_nd = node && node->ND == 1;
    hs.opt.crypt = opt_no_crypt ? crypt_state::off : crypt_state::offered;
    hs.adr_deferred = !cfg->akamask.empty() || call_perl_has_on_handshake();
    s->in.inbound_dir = cfg->inbound_nonsecure[0] ? cfg->inbound_nonsecure : cfg->inbound;

    // The buffers grow to whole blocks only once blocks that large flow:
    // an idle connection keeps no more than its commands take.
    s->frame.in_ahead.assign(READ_AHEAD_START, 0);

    set_nonblocking(sock);
    Log(6, "norvp init done, socket # is %i", (int)sock);
    return 1;
}

outgoing_transfer::~outgoing_transfer()
{
    // The streams before send_read_buf, which the last of them reads through.
    if (send_file.stream) std::fclose(send_file.stream);
    if (flow_file.stream) std::fclose(flow_file.stream);
    for (const file_info& f : awaiting_got)
        if (f.stream) std::fclose(f.stream);
    queue_free(outq);
}

incoming_transfer::~incoming_transfer()
{
    if (recv_file.stream) std::fclose(recv_file.stream);
}

session_state::~session_state() { free_receipt_actions(receipt_actions); }

// Deletes the files of the kill list; request files sent in this session
// (kind 's') go only when it succeeded, so a broken session resends them.
void process_kill_list(session_state* s, bool ok)
{
    Log(6, "processing kill list");
    for (const kill_entry& k : s->kill_list)
        if (ok || k.kind != 's') delete_file(k.path);
}

void log_session_done(const char* status, session_state* s, config* cfg)
{
    session_records_write(status, s, cfg);
    call_perl_after_session(s, status);
    char addr[FTN_ADDR_TEXT] = "?";
    const char* prefix = "";
    if (is_calling_side(s)) {
        prefix = "to ";
        addr_print(addr, &s->called_node->addr, 0);
    } else if (!s->hs.remote_addrs.empty()) {
        prefix = "from ";
        addr_print(addr, &s->hs.remote_addrs[0], 0);
    }
    Log(2, "done (%s%s, %s, S/R: %i/%i (%lu/%lu bytes))", prefix, str_printable(addr).c_str(),
        status, s->out.sent_count, s->in.recv_count, (unsigned long)s->out.sent_bytes,
        (unsigned long)s->in.recv_bytes);
}

void session_close(session_state* s, config* cfg)
{
    log_texts_left_out(s);
    close_interrupted(s, cfg);
    outgoing_transfer& out = s->out;
    if (out.send_file.stream) std::fclose(out.send_file.stream);
    out.send_file.stream = nullptr;
    if (out.flow_file.stream) std::fclose(out.flow_file.stream);
    out.flow_file.stream = nullptr;

    for (int i = 0; i < s->hs.n_locked_addrs && i < (int)s->hs.remote_addrs.size(); i++)
        bsy_remove(&s->hs.remote_addrs[i], 'b', cfg);
    s->hs.n_locked_addrs = 0;
    Log(6, "norvp deinit done...");
}

// Step 1 of the loop: hand the next queued file to the sending side. A
// status item's empty block still to go out ends that file first: the next
// file's data must not overtake it.
static void start_files(session_state* s, config* cfg)
{
    // Beyond AWAITING_MAX unanswered files the remote's answers are waited
    // for: the list of them stays bounded.
    if (s->eob_sent || !s->out.outq || file_active(s->out.send_file) || s->out.got_wait ||
        s->out.offset_asked || s->out.send_empty_block || !s->hs.settled() ||
        s->out.awaiting_live >= AWAITING_MAX)
        return;
    for (;;) {
        queue_item* item = nullptr;
        // A flow file being worked through supplies the next file itself.
        if (!s->out.flow_file.stream) {
            item = call_queue_next(s);
            if (!item) {
                call_queue_free(s);
                s->out.outq = nullptr;
                return;
            }
        }
        if (start_file_transfer(s, item, cfg)) return;
    }
}

// Answers of request processors (action 'a') go when the session ends,
// whether they were sent or not.
static void move_answers_to_kill_list(session_state* s)
{
    for (queue_item* q = s->out.outq; q; q = q->next) {
        if (q->action != 'a') continue;
        kill_entry k{};
        str_copy_n(k.path, q->path, sizeof k.path);
        k.kind = 0;
        s->kill_list.push_back(k);
        q->action = 0;
    }
}

enum batch_result { BATCH_NEXT, BATCH_COMPLETE };

static batch_result batch_end(session_state* s, config* cfg)
{
    if (!s->in.received_list.empty()) {
        Log(6, "processing rcvd list");
        for (const received_entry& r : s->in.received_list) call_srif_fill(s, r.path, cfg);
        move_answers_to_kill_list(s);
        std::vector<received_entry>().swap(s->in.received_list);
    }
    Log(6, "there were %i msgs in this batch", s->batch_cmd_count);
    if (s->batch_cmd_count < 3 || remote_version(s) <= 100) {
        call_ND_set_status(s, "", cfg);
        s->out.ND_addr.zone = -1;
        return BATCH_COMPLETE;
    }
    s->batch_cmd_count = 0;
    s->eob_sent = false;
    s->eob_received = false;
    bool pwd_only = cfg->send_if_pwd && s->hs.security != SECURE && !is_calling_side(s);
    if (!pwd_only && !s->out.remote_skipped) call_outbound_scan_boxes(s, cfg);
    return BATCH_NEXT;
}

// The on_handshake hook: 0 when it aborted the session.
static int on_handshake(session_state* s, config* cfg)
{
    char why[340];
    call_perl_on_handshake(s, cfg, why, sizeof why);
    if (!why[0]) return 1;
    Log(1, "aborted by Perl on_handshake(): %s", why);
    queue_command(s, M_ERR, why, nullptr);
    return 0;
}

// The wait of one pass: the time-out, but never past the end of the time
// the handshake is given. -1 when that time is already up.
static int wait_ms(const session_state* s, const config* cfg, uint64_t handshake_end)
{
    int ms = timeout_ms(cfg);
    if (s->hs.settled()) return ms;
    uint64_t now = os_monotonic_ms();
    if (now >= handshake_end) return -1;
    return handshake_end - now < (uint64_t)ms ? (int)(handshake_end - now) : ms;
}

// Our M_EOB goes once nothing more is to be sent in this batch and the
// remote has no file requests to send first.
static void end_our_batch(session_state* s)
{
    if (!s->out.outq && !s->eob_sent && s->hs.settled() && s->out.awaiting_got.empty() &&
        (s->hs.freq_claims == 0 || remote_version(s) > 100)) {
        s->eob_sent = true;
        queue_command(s, M_EOB, nullptr, nullptr);
    }
}

// What the pass waits for: always input, and room to write when anything
// is to go out.
static int wanted_events(const session_state* s)
{
    const outgoing_transfer& out = s->out;
    bool writing = !s->frame.cmd_queue.empty() || s->frame.output_pending() ||
                   (out.send_file.stream && !out.offset_asked && !out.got_wait) ||
                   out.send_empty_block;
    return OS_POLL_READ | (writing ? OS_POLL_WRITE : 0);
}

// The time a socket that says it is writable has taken nothing, and the
// end of the time the handshake is given.
struct loop_clock {
    int64_t stall_usec = 0;
    int64_t limit_usec;
    uint64_t handshake_end;
};

// Waits for the socket: the events ready, 0 when the time is up (the
// session ends as a time-out), below 0 on a failed wait.
static int wait_for_socket(session_state* s, config* cfg, int want, const loop_clock& clock)
{
    // Input already taken from the socket is ready without a wait.
    bool buffered = input_buffered(s);
    const int wait = wait_ms(s, cfg, clock.handshake_end);
    if (wait < 0) return 0;
    if (clock.stall_usec >= clock.limit_usec) {
        Log(8, "win9x winsock workaround: timeout detected (nettimeout=%u sec, t_out=%lu sec)",
            (unsigned)cfg->timeout, (unsigned long)(clock.stall_usec / 1000000));
        return 0;
    }
    Log(8, "tv.tv_sec=%li, tv.tv_usec=%li", (long)cfg->timeout, 0L);
    int ready;
    if (buffered && want == OS_POLL_READ)
        ready = OS_POLL_READ;
    else
        ready = os_poll(s->sock, want, buffered ? 0 : wait);
    if (buffered && ready >= 0) ready |= OS_POLL_READ;
    int r = ready > 0 && (ready & OS_POLL_READ) ? 1 : 0;
    int w = ready > 0 && (ready & OS_POLL_WRITE) ? 1 : 0;
    Log(8, "selected %i (r=%i, w=%i)", ready < 0 ? -1 : r + w, r, w);
    return ready;
}

// A wait that came to nothing ends the session: a time-out, or the wait
// itself failed.
static void wait_failed(session_state* s, config* cfg, int ready)
{
    s->frame.net_error = true;
    if (ready == 0) {
        Log(1, "timeout!");
        if (is_calling_side(s)) call_try_failed(s, "Timeout!", BAD_IO, cfg);
        return;
    }
    int err = os_net_errno();
    if (exiting.load()) return;
    Log(1, "select: %s (args: %i %i)", error_text(err), (int)s->sock, cfg->timeout);
    if (is_calling_side(s)) call_try_failed(s, error_text(err), BAD_IO, cfg);
}

// The answering side, once the remote's addresses are accepted: the
// script sees them, then our deferred M_ADR answers them. 0 when the
// script aborted the session.
static int answer_addresses(session_state* s, config* cfg)
{
    if (s->hs.stage != handshake_stage::addresses) return 1;
    if (!on_handshake(s, cfg)) return 0;
    if (s->hs.adr_deferred) send_ADR(s, cfg);
    s->hs.stage = handshake_stage::password;
    return 1;
}

// Sends what is ready to go: false when the session must end.
static bool write_step(session_state* s, config* cfg, bool readable, loop_clock& clock)
{
    bool had_pending = s->frame.output_pending();
    io_result rc = push_output(s, cfg);
    // A buffer just filled goes out in the same pass: the socket has just
    // said it takes data, and another wait would only cost a system call.
    if (rc == io_result::done && !had_pending && s->frame.output_pending())
        rc = push_output(s, cfg);
    if (!readable && rc == io_result::would_block) {
        // A socket that says it is writable but takes nothing: count the
        // time, so that it ends as a time-out instead of a spin.
        int r = os_poll(s->sock, OS_POLL_READ, 10);
        if (r == 0)
            clock.stall_usec += 10000;
        else if (r > 0)
            clock.stall_usec = 0;
    } else {
        clock.stall_usec = 0;
    }
    return rc != io_result::failed;
}

// Counts an answered session among its caller's connections still in
// their handshake: false when the caller already has maxpending_per_ip.
static bool pending_admitted(session_state* s, const config* cfg)
{
    if (cfg->maxpending_per_ip <= 0) return true;
    s->pending_peer = s->peer_dotted;
    return pending_enter(s->pending_peer) <= cfg->maxpending_per_ip;
}

static void pending_done(session_state* s)
{
    if (s->pending_peer.empty()) return;
    pending_leave(s->pending_peer);
    s->pending_peer.clear();
}

static void run_loop(session_state* s, config* cfg, uint64_t started_ms)
{
    // The whole handshake gets handshake-timeout (never more than the
    // time-out) once, counted from the start: a remote that keeps the line
    // busy with a byte now and then must not hold its place for ever
    // before it has proved anything.
    int64_t handshake_s = cfg->handshake_timeout < cfg->timeout ? cfg->handshake_timeout : cfg->timeout;
    loop_clock clock{0, (int64_t)cfg->timeout * 1000000,
                     started_ms + (uint64_t)(handshake_s * 1000)};
    for (;;) {
        start_files(s, cfg);
        end_our_batch(s);
        if (batch_settled(s)) {
            if (batch_end(s, cfg) == BATCH_COMPLETE) return;
            continue;
        }

        int ready = wait_for_socket(s, cfg, wanted_events(s), clock);
        bsy_touch(cfg);
        if (ready <= 0) {
            wait_failed(s, cfg, ready);
            return;
        }

        bool readable = (ready & OS_POLL_READ) != 0;
        if (readable && pull_input(s, cfg) == io_result::failed) return;
        if (s->hs.settled()) pending_done(s);
        if (!answer_addresses(s, cfg)) return;
        if (ready & OS_POLL_WRITE) {
            if (!write_step(s, cfg, readable, clock)) return;
        } else {
            clock.stall_usec = 0;
        }
        // After the step, so that a session gone quiet shows where it is.
        if (cfg->status_file[0]) session_status_update(s);
    }
}

// Reads and drops what the remote still sends, so that our last messages
// are not lost to a reset when we close.
static void drain_input(session_state* s)
{
    if (s->frame.net_error) return;
    for (;;) {
        int64_t rc = os_recv(s->sock, s->frame.in_ahead.data(), s->frame.in_ahead.size());
        if (rc > 0) {
            Log(9, "Purged %d bytes from input queue", (int)rc);
            continue;
        }
        if (rc < 0 && !os_net_would_block(os_net_errno())) s->frame.net_error = true;
        return;
    }
}

// Sends what is still queued. A peer that stops reading would make this
// spin forever, so each wait for room is bounded by the session time-out.
static void flush_output(session_state* s, config* cfg)
{
    if (s->frame.net_error) return;
    while (!s->frame.cmd_queue.empty() || s->frame.output_pending()) {
        io_result rc = push_output(s, cfg);
        if (rc == io_result::failed) return;
        if (rc == io_result::would_block && os_poll(s->sock, OS_POLL_WRITE, timeout_ms(cfg)) <= 0) {
            s->frame.net_error = true;
            return;
        }
    }
}

// Names the peer for the log and the script, and logs the session's start.
static void name_peer(session_state* s, const char* host, config* cfg)
{
    os_addr peer;
    if (!os_getpeername(s->sock, &peer)) {
        Log(1, "getpeername: %s", error_text(os_net_errno()));
        peer = os_addr_from_ipv4(0, 0);
    }
    // The answering side's thread has named the caller already.
    if (host && host[0]) {
        s->peer_host = host;
    } else {
        peer_name(&peer, s->peer_host_buf, sizeof s->peer_host_buf, cfg);
        s->peer_host = s->peer_host_buf;
    }
    char* dotted = s->peer_dotted;
    os_addr_text(&peer, dotted, sizeof s->peer_dotted);
    Log(2, "session with %s (%s)", str_printable(s->peer_host).c_str(), dotted);
    // Only a daemon with a status file keeps the copies.
    if (cfg->status_file[0]) session_status_begin(s, dotted);
    if (!os_getsockname(s->sock, &s->local_addr))
        Log(1, "getsockname: %s", error_text(os_net_errno()));
}

// The end of a session by its outcome: the records and the script, the
// kill list, the called node's try counter, a poll restored, a hold.
static void session_outcome(session_state* s, config* cfg)
{
    bool success = batch_settled(s);
    if (success) {
        log_session_done("OK", s, cfg);
        process_kill_list(s, true);
        if (is_calling_side(s)) call_try_succeeded(s, "CONNECT/BND", cfg);
    } else {
        log_session_done("failed", s, cfg);
        process_kill_list(s, false);
        if (is_calling_side(s) && s->out.best_flavour != 'h' && s->out.best_flavour != 'H') {
            Log(4, "restoring poll with `%c' flavour", s->out.best_flavour);
            call_create_poll(s, (char)s->out.best_flavour, cfg);
        }
    }
    if (is_calling_side(s) && s->out.remote_skipped && cfg->hold_skipped > 0) {
        Log(2, "holding skipped mail for %li sec", (long)cfg->hold_skipped);
        call_hold_node(s, time_now() + cfg->hold_skipped, cfg);
    }
}

void run_session(os_socket sock, ftn_node* node, const char* host, config* cfg)
{
    const uint64_t started_ms = os_monotonic_ms();
    session_state state;
    session_state* s = &state;
    session_open(s, sock, node, cfg);
    name_peer(s, host, cfg);

    // The calling side's script chooses our addresses before the greeting.
    if (!is_calling_side(s) || on_handshake(s, cfg)) {
        send_greeting(s, cfg);
        if (!is_calling_side(s) && !pending_admitted(s, cfg)) {
            Log(1, "too many connections from %s", s->peer_dotted);
            queue_command(s, M_BSY, "Too many connections from your address", nullptr);
        } else if (!is_calling_side(s) && server_count.load() > cfg->maxservers) {
            Log(1, "too many servers");
            queue_command(s, M_BSY, "Too many servers", nullptr);
        } else {
            run_loop(s, cfg, started_ms);
        }
    }

    pending_done(s);
    drain_input(s);
    flush_output(s, cfg);
    session_outcome(s, cfg);
    Log(4, "session closed, quitting...");
    session_status_end(s);
    session_close(s, cfg);
    call_run_receipt_actions(s);
}
