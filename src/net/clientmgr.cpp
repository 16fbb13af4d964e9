// The client manager: marking scans of the outbound, the choice of whom to
// call, one thread per call, and calling a node over its host list.
#include "net/clientmgr.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "ftn/hostlist.h"
#include "net/proxy.h"
#include "net/thread_kind.h"
#include "outbound/bsy.h"
#include "outbound/poll.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "outbound/try.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "protocol/sessions.h"
#include "config/switches.h"
#include "platform/sem.h"
#include "util/thread.h"
#include "protocol/driver.h"
#include "protocol/session.h"
#include "platform/clock.h"
#include "perl/perlhooks.h"

namespace {

std::atomic<int> poll_left{0};

int count_left(ftn_node* n, void* arg)
{
    int* left = static_cast<int*>(arg);
    if (n->hosts == "-") return 0;   // never called: it calls us
    char f = flavour_better(n->mail_flavour, n->files_flavour);
    if (!f || f == 'h' || f == 'H') return 0;
    char text[FTN_ADDR_TEXT];
    Log(2, "mail is still waiting for %s%s", addr_print(text, &n->addr, 0),
        n->busy ? " (busy)" : n->hold_until >= time_now() ? " (held)" : "");
    ++*left;
    return 0;
}

// The quit of a poll-and-quit run, on the marks of the scan just made.
int poll_quit(config* cfg)
{
    Log(4, "the queue is empty, quitting...");
    int left = 0;
    node_foreach(cfg, count_left, &left);
    poll_left = left;
    return -1;
}

} // namespace

int poll_left_count() { return poll_left; }

void clientmgr()
{
    // The exit function only asks whether the manager runs, so a thread id
    // whose low 16 bits are 0 must not read as "not running".
    uint32_t tid = os_thread_id();
    clientmgr_thread = (tid & 0xffff) ? (tid & 0xffff) : (int64_t)tid;
    Log(4, "clientmgr started");

    bool rescan = true;
    while (!exiting) {
        // Beside the server manager, it is the one that reloads; polling
        // and quitting works with the configuration it started with.
        if (opt_client && !opt_server && !opt_poll) config_check_reload();
        config* cfg = config_acquire();
        int r = cfg ? clientmgr_pass(cfg, &rescan) : -1;
        config_release(cfg);
        if (r != 0) break;
    }
    clientmgr_thread = 0;
}

void clientmgr_thread_main(void*)
{
    net_thread_mark(net_thread::client_manager);
    clientmgr();
    event_post(thread_end_event);
}

int clientmgr_pass(config* cfg, bool* rescan)
{
    int clients_before = client_count;
    // Quitting is judged only on marks from this pass: a call that ended
    // between two passes left its node's marks taken, not its mail gone.
    const bool scanned = *rescan;
    if (*rescan) {
        clear_node_marks(cfg);
        if (cfg->printq) Log(-1, "scan\r");
        clients_before = client_count;
        outbound_scan_all(cfg);
        *rescan = find_node_to_call(cfg) == nullptr;
        if (cfg->printq) {
            print_node_marks(stderr, cfg);
            Log(-1, "idle\r");
        }
    }

    if (client_count >= cfg->maxclients) {
        event_wait(wake_event, cfg->call_delay);
        return 0;
    }

    ftn_node* n = take_node_to_call(cfg);
    if (n && bsy_test(&n->addr, 'b', cfg) && bsy_test(&n->addr, 'c', cfg)) {
        ++client_count;
        // The thread's own reference to this very record: the node lives
        // in it, whatever is current by the time the thread runs.
        config_hold(cfg);
        client_arg arg{n, cfg};
        int id = thread_start(client_thread, &arg, sizeof arg);
        if (id < 0) {
            config_release(cfg);
            --client_count;
            event_post(thread_end_event);
            Log(1, "cannot branch out");
            event_wait(wake_event, 1);
        } else {
            Log(5, "started client #%i, id=%i", (int)client_count, id);
        }
        return 0;
    }

    if (opt_poll && scanned && clients_before <= 0 && client_count <= 0 &&
        !find_node_to_call(cfg))
        return poll_quit(cfg);
    *rescan = true;
    if (opt_poll) return poll_pause(cfg);
    event_wait(wake_event, cfg->rescan_delay);
    return 0;
}

int poll_pause(config* cfg)
{
    const uint64_t end = os_monotonic_ms() + (uint64_t)cfg->rescan_delay * 1000;
    bool looked = false;
    while (!exiting) {
        uint64_t now = os_monotonic_ms();
        if (now >= end) break;
        // Client threads post the event as they end.
        event_wait(wake_event, (int)((end - now + 999) / 1000));
        if (exiting || looked || client_count > 0) continue;
        looked = true;
        clear_node_marks(cfg);
        outbound_scan_all(cfg);
        if (client_count <= 0 && !find_node_to_call(cfg)) return poll_quit(cfg);
        // Something is left, such as the mail of a call that failed: the
        // pause is served out, so that the node is not dialled again at
        // once.
    }
    return 0;
}

namespace {

struct pick_state {
    int64_t now;
    char best;
    ftn_node* node;
};

int consider(ftn_node* n, void* arg)
{
    pick_state* ps = static_cast<pick_state*>(arg);
    if (n->busy || n->hosts == "-" || n->hold_until >= ps->now) return 0;
    char f = flavour_better(n->mail_flavour, n->files_flavour);
    if (f && flavour_rank(f) < flavour_rank(ps->best)) {
        ps->best = f;
        ps->node = n;
    }
    return 0;
}

} // namespace

ftn_node* find_node_to_call(config* cfg)
{
    pick_state ps{time_now(), 0, nullptr};
    node_foreach(cfg, consider, &ps);
    if (!ps.best || ps.best == 'h' || ps.best == 'H') return nullptr;
    return ps.node;
}

ftn_node* take_node_to_call(config* cfg)
{
    ftn_node* n = find_node_to_call(cfg);
    if (n) n->mail_flavour = n->files_flavour = 0;
    return n;
}

void client_thread(void* argp)
{
    net_thread_mark(net_thread::outgoing_session);
    client_arg* arg = static_cast<client_arg*>(argp);
    ftn_node* n = arg->node;
    config* cfg = arg->cfg;
    void* clone = perl_init_clone(cfg);
    if (bsy_add(&n->addr, 'c', cfg)) {
        call_node(n, cfg);
        bsy_remove(&n->addr, 'c', cfg);
    }
    perl_done_clone(clone);
    config_release(cfg);
    --client_count;
    event_post(thread_end_event);
    // A run that polls and quits may be waiting for its last call.
    if (opt_poll) event_post(wake_event);
}

namespace {

// The text of ip, alone or with a port ("[2001:db8::1]:24554" for IPv6).
std::string ip_text(const os_addr& ip, int port = -1)
{
    char text[80];
    if (port < 0)
        os_addr_text(&ip, text, sizeof text);
    else
        os_addr_port_text(&ip, (uint16_t)port, text, sizeof text);
    return text;
}

// One socket connected to an address of found at port, or OS_BAD_SOCKET
// after every failure was counted. trying logs the attempt for an address.
// *fatal is set when no socket could be made at all (the call is
// abandoned).
template <typename Trying>
os_socket connect_first(const host_addrs* found, uint16_t port, const ftn_node* n,
                        config* cfg, bool* fatal, Trying trying)
{
    for (const os_addr& ip : found->addrs) {
        if (exiting) break;
        os_socket s = os_tcp_socket(ip.family);
        if (s == OS_BAD_SOCKET) {
            Log(1, "socket: %s", error_text(os_net_errno()));
            *fatal = true;
            return OS_BAD_SOCKET;
        }
        char whose[FTN_ADDR_TEXT];
        socket_add(s, std::string("call to ") + addr_print(whose, &n->addr, 0) + " at " + ip_text(ip));
        trying(ip);
        // bindaddr names the source for calls of its own family; a call
        // of the other family goes out from wherever the system chooses.
        os_addr source;
        if (cfg->bindaddr[0] && (!os_addr_parse(cfg->bindaddr, &source) || source.family == ip.family) &&
            !os_bind(s, cfg->bindaddr, 0))
            Log(4, "bind: %s", error_text(os_net_errno()));
        os_addr to = ip;
        to.port = port;
        // connect-timeout 0 leaves it to the system's own connect.
        if (os_connect(s, &to, cfg->connect_timeout)) {
            Log(4, "connected");
            return s;
        }
        if (!exiting) {
            const char* why = error_text(os_net_errno());
            Log(1, "unable to connect: %s", why);
            try_failed(&n->addr, why, BAD_CALL, cfg);
        }
        socket_remove(s);
        os_closesocket(s);
    }
    return OS_BAD_SOCKET;
}

// One connected socket to an address of host, or OS_BAD_SOCKET.
os_socket connect_host(const host_addrs* found, uint16_t port, const ftn_node* n,
                       config* cfg, bool* fatal)
{
    return connect_first(found, port, n, cfg, fatal, [&](const os_addr& ip) {
        if (port == cfg->oport)
            Log(4, "trying %s...", ip_text(ip).c_str());
        else
            Log(4, "trying %s...", ip_text(ip, port).c_str());
    });
}

// One socket connected to an address of the proxy or SOCKS server (via,
// port via_port) for a call to host:port, or OS_BAD_SOCKET.
os_socket connect_via(const host_addrs* via, uint16_t via_port, const char* host,
                      uint16_t port, const ftn_node* n, config* cfg, bool* fatal)
{
    const char* kind = cfg->proxy[0] ? "proxy" : "socks";
    return connect_first(via, via_port, n, cfg, fatal, [&](const os_addr& ip) {
        const std::string proxy_at = ip_text(ip, via_port);
        if (port == cfg->oport)
            Log(4, "trying %s via %s %s...", host, kind, proxy_at.c_str());
        else
            Log(4, "trying %s via %s %s...", host_port_text(host, port).c_str(), kind,
                proxy_at.c_str());
    });
}

// A call to one host-list item through the proxy or SOCKS server: the
// connected tunnel, with the host name for the session in *peer, or
// OS_BAD_SOCKET after the failure was counted.
os_socket call_via(const host_addrs* via, uint16_t via_port, const char* host, uint16_t port,
                   const ftn_node* n, config* cfg, bool* fatal, std::string* peer)
{
    os_socket s = connect_via(via, via_port, host, port, n, cfg, fatal);
    if (s == OS_BAD_SOCKET) return s;
    std::string target = host_port_text(host, port);
    if (proxy_negotiate(s, &target, cfg) != 0) {
        if (!exiting) try_failed(&n->addr, error_text(os_net_errno()), BAD_CALL, cfg);
        socket_remove(s);
        os_closesocket(s);
        return OS_BAD_SOCKET;
    }
    // A port other than oport stays in the name after an HTTP proxy alone.
    if (port == cfg->oport) target = host;
    *peer = target;
    return s;
}

} // namespace

int call_node(ftn_node* n, config* cfg)
{
    if (!perl_on_call(n)) {
        Log(1, "call aborted by Perl on_call()");
        return 0;
    }
    char addr_text[FTN_ADDR_TEXT];
    addr_print(addr_text, &n->addr, 0);
    Log(2, "call to %s", addr_text);

    // Through a proxy every item of the host list is asked of the same
    // endpoint, found once.
    host_addrs* via = nullptr;
    uint16_t via_port = 0;
    if (cfg->proxy[0] || cfg->socks[0]) {
        via = proxy_endpoint(cfg, &via_port);
        if (!via) return 0;
    }
    std::string via_peer;

    std::string hosts;
    {
        node_list_guard g;
        hosts = n->hosts;
    }

    os_socket s = OS_BAD_SOCKET;
    char host[HOST_NAME_BUF];
    for (int i = 1; s == OS_BAD_SOCKET && !exiting; i++) {
        uint16_t port = 0;
        int r = host_list_item(i, host, &port, hosts.c_str(), &n->addr, cfg);
        if (r < 0) break;
        if (r == 0) {
            Log(1, "%s: %i: error parsing host list", hosts.c_str(), i);
            continue;
        }
        if (via) {
            bool fatal = false;
            s = call_via(via, via_port, host, port, n, cfg, &fatal, &via_peer);
            if (fatal) break;
            continue;
        }
        host_addrs* found = resolve_host(host, nullptr);
        if (!found) {
            try_failed(&n->addr, "Cannot gethostbyname", BAD_CALL, cfg);
            continue;
        }
        bool fatal = false;
        s = connect_host(found, port, n, cfg, &fatal);
        free_host_addrs(found);
        if (fatal) return 0;
    }
    free_host_addrs(via);
    if (s == OS_BAD_SOCKET) return 0;

    // Blocks go out whole and in turn; waiting to coalesce a short one
    // with the next only meets the peer's delayed acknowledgement.
    if (!os_set_nodelay(s)) Log(4, "setsockopt (TCP_NODELAY): %s", error_text(os_net_errno()));
    run_session(s, n, via ? via_peer.c_str() : host, cfg);
    socket_remove(s);
    os_closesocket(s);
    return 1;
}
