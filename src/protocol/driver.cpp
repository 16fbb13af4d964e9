// The session driver. One loop per session waits on the socket, moves
// blocks through the pumps, starts outgoing files and ends batches; the end
// of the session is decided on the flow-control flags, not on how the loop
// was left, so a session broken after it settled still counts as done.
#include "protocol/driver.h"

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
#include "protocol/frame.h"
#include "protocol/handshake.h"
#include "protocol/session_calls.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/str.h"

static bool file_active(const file_info& f) { return f.stream || f.wire_name[0]; }

// The time-out as a poll wait; a huge configured value must not wrap into
// a negative (endless) wait.
static int timeout_ms(const config* cfg)
{
    int64_t ms = (int64_t)cfg->timeout * 1000;
    return ms > 2147483647 ? 2147483647 : (int)ms;
}

bool batch_settled(const session_state* s)
{
    return s->eob_received && s->eob_sent && s->awaiting_got_len == 0 && s->gets_pending == 0 &&
           !file_active(s->recv_file) && !file_active(s->send_file);
}

int session_open(session_state* s, os_socket sock, ftn_node* node, config* cfg)
{
    *s = session_state{};
    s->sock = sock;
    s->called_node = node;
    str_copy_n(s->session_pwd, "-", sizeof s->session_pwd);
    s->nr_mode = node && (node->NR == 1 || node->ND == 1) ? 1 : 0;
    s->nd_mode = node && node->ND == 1 ? 2 : 0;
    s->crypt_mode = opt_no_crypt ? 0 : 1;
    s->adr_deferred = !cfg->akamask.empty() || call_perl_has_on_handshake() ? 1 : 0;
    s->inbound_dir = cfg->inbound_nonsecure[0] ? cfg->inbound_nonsecure : cfg->inbound;
    s->session_start = time_now();
    s->ND_addr.zone = -1;
    s->best_flavour = 'h';
    s->remote_ver_major = 1;
    s->security_note = SECURITY_PLAIN;

    // The buffers grow to whole blocks only once blocks that large flow:
    // an idle connection keeps no more than its commands take.
    s->in_ahead.assign(READ_AHEAD_START, 0);
    s->in_block_size = -1;

    call_set_nonblocking(sock);
    Log(6, "norvp init done, socket # is %i", (int)sock);
    return 1;
}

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
    call_session_records_write(s, status, cfg);
    call_perl_after_session(s, status);
    char addr[FTN_ADDR_TEXT] = "?";
    const char* prefix = "";
    if (is_calling_side(s)) {
        prefix = "to ";
        addr_print(addr, &s->called_node->addr, 0);
    } else if (s->n_remote_addrs > 0) {
        prefix = "from ";
        addr_print(addr, &s->remote_addrs[0], 0);
    }
    Log(2, "done (%s%s, %s, S/R: %i/%i (%lu/%lu bytes))", prefix, str_printable(addr).c_str(),
        status, s->sent_count, s->recv_count, (unsigned long)s->sent_bytes,
        (unsigned long)s->recv_bytes);
}

void session_close(session_state* s, config* cfg)
{
    call_close_interrupted(s, cfg);
    if (s->send_file.stream) std::fclose(s->send_file.stream);
    s->send_file.stream = nullptr;
    if (s->flow_file.stream) std::fclose(s->flow_file.stream);
    s->flow_file.stream = nullptr;

    std::vector<kill_entry>().swap(s->kill_list);
    s->kill_list_len = 0;
    std::vector<received_entry>().swap(s->received_list);
    s->received_list_len = 0;
    std::vector<unsigned char>().swap(s->in_buf);
    std::vector<unsigned char>().swap(s->in_ahead);
    std::vector<unsigned char>().swap(s->out_buf);
    std::vector<char>().swap(s->send_read_buf);  // its stream is closed above
    s->out_next = nullptr;
    s->out_pending = 0;
    std::vector<cmd_entry>().swap(s->cmd_queue);
    s->cmd_queue_len = 0;
    std::vector<file_info>().swap(s->awaiting_got);
    s->awaiting_got_len = 0;
    call_queue_free(s);

    for (int i = 0; i < s->n_locked_addrs && i < (int)s->remote_addrs.size(); i++)
        call_bsy_remove(&s->remote_addrs[i], 'b', cfg);

    std::vector<ftn_addr>().swap(s->remote_addrs);
    std::vector<kept_addr>().swap(s->kept_addrs);
    s->n_remote_addrs = 0;
    s->n_locked_addrs = 0;
    std::vector<ftn_addr>().swap(s->presented_addrs);
    s->n_presented_addrs = 0;
    s->challenge = {};
    s->challenge_set = 0;
    Log(6, "norvp deinit done...");
}

// Step 1 of the loop: hand the next queued file to the sending side. A
// status item's empty block still to go out ends that file first: the next
// file's data must not overtake it.
static void start_files(session_state* s, config* cfg)
{
    if (s->eob_sent || !s->outq || file_active(s->send_file) || s->got_wait ||
        s->offset_asked || s->send_empty_block || s->security == 0)
        return;
    for (;;) {
        queue_item* item = nullptr;
        // A flow file being worked through supplies the next file itself.
        if (!call_flow_file_open(s)) {
            item = call_queue_next(s);
            if (!item) {
                call_queue_free(s);
                s->outq = nullptr;
                return;
            }
        }
        if (call_start_file_transfer(s, item, cfg)) return;
    }
}

// Answers of request processors (action 'a') go when the session ends,
// whether they were sent or not.
static void move_answers_to_kill_list(session_state* s)
{
    for (queue_item* q = s->outq; q; q = q->next) {
        if (q->action != 'a') continue;
        kill_entry k{};
        str_copy_n(k.path, q->path, sizeof k.path);
        k.kind = 0;
        s->kill_list.push_back(k);
        s->kill_list_len++;
        q->action = 0;
    }
}

enum batch_result { BATCH_NEXT, BATCH_COMPLETE };

static batch_result batch_end(session_state* s, config* cfg)
{
    if (s->received_list_len > 0) {
        Log(6, "processing rcvd list");
        for (const received_entry& r : s->received_list) call_srif_fill(s, r.path, cfg);
        move_answers_to_kill_list(s);
        std::vector<received_entry>().swap(s->received_list);
        s->received_list_len = 0;
    }
    Log(6, "there were %i msgs in this batch", s->batch_cmd_count);
    if (s->batch_cmd_count < 3 || remote_version(s) <= 100) {
        call_ND_set_status(s, "", cfg);
        s->ND_addr.zone = -1;
        return BATCH_COMPLETE;
    }
    s->batch_cmd_count = 0;
    s->eob_sent = 0;
    s->eob_received = 0;
    bool pwd_only = cfg->send_if_pwd && s->security != SECURE && !is_calling_side(s);
    if (!pwd_only && !s->remote_skipped) call_outbound_scan_boxes(s, cfg);
    return BATCH_NEXT;
}

// The answering side's on_handshake hook, once the remote's addresses are
// known: 0 when it aborted the session.
static int on_handshake(session_state* s, config* cfg, int* hook_called)
{
    char why[340];
    *hook_called = 1;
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
    if (s->security != 0) return ms;
    uint64_t now = os_monotonic_ms();
    if (now >= handshake_end) return -1;
    return handshake_end - now < (uint64_t)ms ? (int)(handshake_end - now) : ms;
}

static void run_loop(session_state* s, config* cfg, int* hook_called, uint64_t started_ms)
{
    int adr_sent = 0;
    int64_t stall_usec = 0;
    const int64_t limit_usec = (int64_t)cfg->timeout * 1000000;
    // The whole handshake gets the time-out once, counted from the start:
    // a remote that keeps the line busy with a byte now and then must not
    // hold its place for ever before it has proved anything.
    const uint64_t handshake_end = started_ms + (uint64_t)timeout_ms(cfg);
    for (;;) {
        start_files(s, cfg);

        if (!s->outq && !s->eob_sent && s->security != 0 && s->awaiting_got_len == 0 &&
            (s->freq_claims == 0 || remote_version(s) > 100)) {
            s->eob_sent = 1;
            queue_command(s, M_EOB, nullptr, nullptr);
        }

        int want = OS_POLL_READ;
        if (s->cmd_queue_len > 0 || (s->send_file.stream && !s->offset_asked && !s->got_wait) ||
            (s->out_next && s->out_pending > 0) || s->send_empty_block)
            want |= OS_POLL_WRITE;

        if (batch_settled(s)) {
            if (batch_end(s, cfg) == BATCH_COMPLETE) return;
            continue;
        }

        // Input already taken from the socket is ready without a wait.
        bool buffered = input_buffered(s);
        int ready;
        const int wait = wait_ms(s, cfg, handshake_end);
        if (wait < 0) {
            ready = 0;
        } else if (stall_usec < limit_usec) {
            Log(8, "tv.tv_sec=%li, tv.tv_usec=%li", (long)cfg->timeout, 0L);
            if (buffered && want == OS_POLL_READ)
                ready = OS_POLL_READ;
            else
                ready = os_poll(s->sock, want, buffered ? 0 : wait);
            if (buffered && ready >= 0) ready |= OS_POLL_READ;
            int r = ready > 0 && (ready & OS_POLL_READ) ? 1 : 0;
            int w = ready > 0 && (ready & OS_POLL_WRITE) ? 1 : 0;
            Log(8, "selected %i (r=%i, w=%i)", ready < 0 ? -1 : r + w, r, w);
        } else {
            Log(8, "win9x winsock workaround: timeout detected (nettimeout=%u sec, t_out=%lu sec)",
                (unsigned)cfg->timeout, (unsigned long)(stall_usec / 1000000));
            ready = 0;
        }

        call_bsy_touch(cfg);

        if (ready == 0) {
            s->net_error = 1;
            Log(1, "timeout!");
            if (is_calling_side(s)) call_try_failed(s, "Timeout!", BAD_IO, cfg);
            return;
        }
        if (ready < 0) {
            int err = os_net_errno();
            s->net_error = 1;
            if (!call_shutting_down()) {
                Log(1, "select: %s (args: %i %i)", error_text(err), (int)s->sock, cfg->timeout);
                if (is_calling_side(s)) call_try_failed(s, error_text(err), BAD_IO, cfg);
            }
            return;
        }

        bool readable = (ready & OS_POLL_READ) != 0;
        if (readable && !pull_input(s, cfg)) return;

        if (!is_calling_side(s) && remote_addrs_known(s) && !*hook_called &&
            !on_handshake(s, cfg, hook_called))
            return;

        if (!is_calling_side(s) && s->adr_deferred && remote_addrs_known(s) && !adr_sent) {
            send_ADR(s, cfg);
            adr_sent = 1;
        }

        if (ready & OS_POLL_WRITE) {
            bool had_pending = s->out_next && s->out_pending > 0;
            int rc = push_output(s, cfg);
            // A buffer just filled goes out in the same pass: the socket has
            // just said it takes data, and another wait would only cost a
            // system call.
            if (rc == 1 && !had_pending && s->out_next && s->out_pending > 0)
                rc = push_output(s, cfg);
            if (!readable && rc == 2) {
                // A socket that says it is writable but takes nothing: count
                // the time, so that it ends as a time-out instead of a spin.
                int r = os_poll(s->sock, OS_POLL_READ, 10);
                if (r == 0)
                    stall_usec += 10000;
                else if (r > 0)
                    stall_usec = 0;
            } else {
                stall_usec = 0;
            }
            if (rc == 0) return;
        } else {
            stall_usec = 0;
        }
    }
}

// Reads and drops what the remote still sends, so that our last messages
// are not lost to a reset when we close.
static void drain_input(session_state* s)
{
    if (s->net_error) return;
    for (;;) {
        int64_t rc = os_recv(s->sock, s->in_ahead.data(), s->in_ahead.size());
        if (rc > 0) {
            Log(9, "Purged %d bytes from input queue", (int)rc);
            continue;
        }
        if (rc < 0 && !os_net_would_block(os_net_errno())) s->net_error = 1;
        return;
    }
}

// Sends what is still queued. A peer that stops reading would make this
// spin forever, so each wait for room is bounded by the session time-out.
static void flush_output(session_state* s, config* cfg)
{
    if (s->net_error) return;
    while (s->cmd_queue_len > 0 || (s->out_next && s->out_pending > 0)) {
        int rc = push_output(s, cfg);
        if (rc == 0) return;
        if (rc == 2 && os_poll(s->sock, OS_POLL_WRITE, timeout_ms(cfg)) <= 0) {
            s->net_error = 1;
            return;
        }
    }
}

void run_session(os_socket sock, ftn_node* node, const char* host, config* cfg)
{
    const uint64_t started_ms = os_monotonic_ms();
    session_state state;
    session_state* s = &state;
    session_open(s, sock, node, cfg);

    os_addr peer;
    if (!os_getpeername(sock, &peer)) {
        Log(1, "getpeername: %s", error_text(os_net_errno()));
        peer = os_addr_from_ipv4(0, 0);
    }
    // The answering side's thread has named the caller already.
    if (host && host[0]) {
        s->peer_host = host;
    } else {
        call_peer_name(&peer, s->peer_host_buf, sizeof s->peer_host_buf, cfg);
        s->peer_host = s->peer_host_buf;
    }
    char dotted[64];
    os_addr_text(&peer, dotted, sizeof dotted);
    Log(2, "session with %s (%s)", str_printable(s->peer_host).c_str(), dotted);
    os_addr local;
    if (os_getsockname(sock, &local))
        os_addr_ipv4(&local, &s->local_ip);
    else
        Log(1, "getsockname: %s", error_text(os_net_errno()));

    int ok = 1, hook_called = 0;
    if (is_calling_side(s) && !on_handshake(s, cfg, &hook_called)) ok = 0;
    if (ok) send_greeting(s, cfg);
    if (ok) {
        if (!is_calling_side(s) && call_server_count() > cfg->maxservers) {
            Log(1, "too many servers");
            queue_command(s, M_BSY, "Too many servers", nullptr);
        } else {
            run_loop(s, cfg, &hook_called, started_ms);
        }
    }

    drain_input(s);
    flush_output(s, cfg);
    bool success = batch_settled(s);
    if (success) {
        log_session_done("OK", s, cfg);
        process_kill_list(s, true);
        if (is_calling_side(s)) call_try_succeeded(s, "CONNECT/BND", cfg);
    } else {
        log_session_done("failed", s, cfg);
        process_kill_list(s, false);
        if (is_calling_side(s) && s->best_flavour != 'h' && s->best_flavour != 'H') {
            Log(4, "restoring poll with `%c' flavour", s->best_flavour);
            call_create_poll(s, (char)s->best_flavour, cfg);
        }
    }
    if (is_calling_side(s) && s->remote_skipped && cfg->hold_skipped > 0) {
        Log(2, "holding skipped mail for %li sec", (long)cfg->hold_skipped);
        call_hold_node(s, time_now() + cfg->hold_skipped, cfg);
    }
    Log(4, "session closed, quitting...");
    session_close(s, cfg);
    call_run_receipt_actions(s);
}
