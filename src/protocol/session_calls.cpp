// The session's calls into subsystems it does not own (see the header).
#include "protocol/session_calls.h"


#include "config/config.h"
#include "exec/exec.h"
#include "exec/srif.h"
#include "log/log.h"
#include "ftn/node.h"
#include "outbound/boxes.h"
#include "outbound/flow.h"
#include "outbound/hold.h"
#include "outbound/poll.h"
#include "outbound/queue.h"
#include "outbound/try.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "util/str.h"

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
void call_outbound_scan_boxes(session_state* s, config* cfg)
{
    queue_builder queue(s->out.outq);
    outbound_scan_boxes(queue, s->hs.remote_addrs.data(), s->hs.n_locked_addrs, cfg);
    s->out.outq = queue.head;
}
void call_ND_set_status(session_state* s, const char* status, config* cfg)
{
    ND_set_status(status, &s->out.ND_addr, cfg);
}

// What the command macros and the SRIF file say about the remote: the
// locked addresses, the session's security and listing, and its peer.
struct exec_view {
    exec_remote r;
    char peer_ip[64] = "";
};

static void make_exec_view(session_state* s, exec_view* v)
{
    v->r.addrs = s->hs.remote_addrs.data();
    v->r.count = s->hs.n_locked_addrs < (int)s->hs.remote_addrs.size() ? s->hs.n_locked_addrs
                                                                 : (int)s->hs.remote_addrs.size();
    v->r.is_protected = s->hs.security == SECURE;
    v->r.listed = s->hs.known_remote;
    v->r.host = s->peer_host;
    v->r.sysop = s->hs.remote_sysop;
    os_addr peer;
    if (s->sock != OS_BAD_SOCKET && os_getpeername(s->sock, &peer)) {
        os_addr_text(&peer, v->peer_ip, sizeof v->peer_ip);
        v->r.peer_ip = v->peer_ip;
    }
}

void call_srif_fill(session_state* s, const char* path, config* cfg)
{
    exec_view v;
    make_exec_view(s, &v);
    s->out.outq = srif_fill(&s->receipt_actions, s->out.outq, path, v.r, false, cfg);
}

void call_run_receipt_actions(session_state* s)
{
    receipt_action* list = s->receipt_actions;
    s->receipt_actions = nullptr;
    run_receipt_actions(list);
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

