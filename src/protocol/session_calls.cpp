// The session's calls into subsystems it does not own (see the header).
#include "protocol/session_calls.h"

#include <cstdio>

#include "config/config.h"
#include "exec/exec.h"
#include "exec/srif.h"
#include "protocol/binlog.h"
#include "log/log.h"
#include "ftn/node.h"
#include "ftn/hostlist.h"
#include "outbound/boxes.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "outbound/poll.h"
#include "outbound/queue.h"
#include "outbound/try.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/nonblock.h"
#include "protocol/sessions.h"
#include "protocol/recv.h"
#include "protocol/send.h"
#include "util/str.h"

bool call_shutting_down() { return exiting.load(); }
int call_server_count() { return server_count.load(); }

void call_try_failed(session_state* s, const char* text, int where, config* cfg)
{
    if (s->called_node) try_failed(&s->called_node->addr, text, where, cfg);
}
void call_try_succeeded(session_state* s, const char* text, config* cfg)
{
    if (s->called_node) try_succeeded(&s->called_node->addr, text, cfg);
}
void call_hold_node(session_state* s, int64_t until, config* cfg)
{
    if (s->called_node) hold_node(&s->called_node->addr, until, cfg);
}
void call_bsy_touch(config* cfg) { bsy_touch(cfg); }
void call_bsy_remove(const ftn_addr* a, char kind, config* cfg) { bsy_remove(a, kind, cfg); }
void call_create_poll(session_state* s, char flavour, config* cfg)
{
    if (s->called_node) create_poll(&s->called_node->addr, flavour, cfg);
}

queue_item* call_queue_next(session_state* s)
{
    return queue_next(s->out.outq, s->hs.remote_addrs.data(), s->hs.n_locked_addrs);
}
void call_queue_free(session_state* s)
{
    queue_free(s->out.outq);
    s->out.outq = nullptr;
}
int call_start_file_transfer(session_state* s, queue_item* item, config* cfg)
{
    return start_file_transfer(s, item, cfg);
}
bool call_flow_file_open(session_state* s) { return s->out.flow_file.stream != nullptr; }
void call_outbound_scan_boxes(session_state* s, config* cfg)
{
    s->out.outq = outbound_scan_boxes(s->out.outq, s->hs.remote_addrs.data(), s->hs.n_locked_addrs, cfg);
}
void call_ND_set_status(session_state* s, const char* status, config* cfg)
{
    ND_set_status(status, &s->out.ND_addr, cfg);
}
void call_close_interrupted(session_state* s, config* cfg) { close_interrupted(s, cfg); }
void call_drop_empty_partial(session_state* s, config* cfg) { drop_empty_partial(s, cfg); }
void call_rewrite_shared_dest(session_state* s, unsigned char* block, int n, config* cfg)
{
    rewrite_shared_dest(s, block, n, cfg);
}
int call_receive_block(session_state* s, unsigned char* block, int n, config* cfg)
{
    return receive_block(s, block, n, cfg);
}

// What the command macros and the SRIF file say about the remote: the
// locked addresses, the session's security and listing, and its peer.
struct exec_view {
    exec_remote r;
    char peer_ip[16] = "";
};

static void make_exec_view(session_state* s, exec_view* v)
{
    v->r.addrs = s->hs.remote_addrs.data();
    v->r.count = s->hs.n_locked_addrs < (int)s->hs.remote_addrs.size() ? s->hs.n_locked_addrs
                                                                 : (int)s->hs.remote_addrs.size();
    v->r.is_protected = s->hs.security == SECURE;
    v->r.listed = s->hs.known_remote != 0;
    v->r.host = s->peer_host;
    os_addr peer;
    uint32_t ip = 0;
    if (s->sock != OS_BAD_SOCKET && os_getpeername(s->sock, &peer) && os_addr_ipv4(&peer, &ip)) {
        std::snprintf(v->peer_ip, sizeof v->peer_ip, "%u.%u.%u.%u", (unsigned)(ip >> 24) & 255,
                      (unsigned)(ip >> 16) & 255, (unsigned)(ip >> 8) & 255, (unsigned)ip & 255);
        v->r.peer_ip = v->peer_ip;
    }
}

void call_srif_fill(session_state* s, const char* path, config* cfg)
{
    exec_view v;
    make_exec_view(s, &v);
    s->out.outq = srif_fill(&s->receipt_actions, s->out.outq, path, v.r, false, cfg);
}

void call_session_records_write(session_state* s, const char* status, config* cfg)
{
    session_records_write(status, s, cfg);
}
void call_run_receipt_actions(session_state* s)
{
    receipt_action* list = s->receipt_actions;
    s->receipt_actions = nullptr;
    run_receipt_actions(list);
}

void call_peer_name(const os_addr* peer, char* buf, size_t size, config* cfg)
{
    peer_name(peer, buf, size, cfg);
}

int call_finish_received(session_state* s, file_info* f, config* cfg)
{
    return finish_received(s, f, cfg);
}

bool call_check_flag_exec(session_state* s, const char* path, config* cfg)
{
    return check_flag_exec(&s->receipt_actions, path, cfg);
}
void call_srif_fill_received(session_state* s, const char* path, config* cfg)
{
    exec_view v;
    make_exec_view(s, &v);
    s->out.outq = srif_fill(&s->receipt_actions, s->out.outq, path, v.r, true, cfg);
}

void call_set_nonblocking(os_socket sock) { set_nonblocking(sock); }
