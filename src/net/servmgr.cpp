// The server manager. It never refuses a caller itself: the session counts
// itself among server_count and answers busy beyond maxservers, so a caller
// always learns why it is turned away.
#include "net/servmgr.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "ftn/hostlist.h"
#include "perl/perlhooks.h"
#include "platform/notify.h"
#include "platform/sys.h"
#include "protocol/sessions.h"
#include "platform/sem.h"
#include "util/thread.h"
#include "protocol/driver.h"
#include "net/thread_kind.h"
#include "util/misc.h"
#include "util/str.h"

// Set when a reload asked for from outside was announced to the service
// manager; taken by the listening loop, which then reports ready again.
static std::atomic<bool> reload_announced{false};

void servmgr_reload_asked()
{
    char state[64];
    std::snprintf(state, sizeof state, "RELOADING=1\nMONOTONIC_USEC=%llu",
                  static_cast<unsigned long long>(os_monotonic_ms()) * 1000ull);
    os_service_notify(state);
    reload_announced = true;
}

// Pause before accepting again when the process or system has run out of
// descriptors or memory.
static const int ACCEPT_RETRY_MS = 1000;

// How often a reload is looked for (a SIGHUP, or with -C a changed file).
static const int RELOAD_CHECK_MS = 250;

// Set while the reload thread runs: the listening thread then leaves
// reloading to it.
static std::atomic<bool> reload_thread_runs{false};

// One reload check; an announced reload was taken up by the check that
// follows the announcement's mark, and the service manager hears so.
static void check_reload()
{
    bool announced = reload_announced.exchange(false);
    config_check_reload();
    if (announced) os_service_notify("READY=1");
}

// Reads and checks a new configuration off the listening thread, which
// goes on accepting callers meanwhile and takes the new record up once it
// is current.
static void reload_watch(void*)
{
    while (!exiting) {
        check_reload();
        os_sleep_ms(RELOAD_CHECK_MS);
    }
    reload_thread_runs = false;
}

void servmgr()
{
    random_seed();
    Log(4, "servmgr started");
    config_check_reload(); // the first check only records the files' times
    reload_thread_runs = true;
    if (thread_start(reload_watch, nullptr, 0) < 0) {
        reload_thread_runs = false;
        Log(1, "cannot start the reload thread: reloads are read between accepts");
    }
    for (;;) {
        config* cfg = config_current();
        os_socket s = os_listen_socket(cfg->bindaddr);
        if (s == OS_BAD_SOCKET) Log(0, "socket: %s", error_text(os_net_errno()));
        listen_socket = s;
        int rc = listen_loop(s, cfg);
        // While the process ends, the listening socket is the exit
        // function's to close (and to report).
        if (exiting) return;
        os_socket mine = listen_socket.exchange(OS_BAD_SOCKET);
        if (mine != OS_BAD_SOCKET) os_closesocket(mine);
        if (rc != 0) return;
    }
}

// Starts the session thread for an accepted connection. The caller is
// named on that thread: a reverse look-up can take as long as a remote's
// name server likes, and the accepting thread serves everyone.
static void branch_out(os_socket c)
{
    // As on the calling side: a short block must not wait for the
    // caller's delayed acknowledgement of the one before it.
    if (!os_set_nodelay(c)) Log(4, "setsockopt (TCP_NODELAY): %s", error_text(os_net_errno()));
    os_addr peer;
    char dotted[64] = "?";
    if (os_getpeername(c, &peer)) os_addr_text(&peer, dotted, sizeof dotted);
    socket_add(c, std::string("incoming from ") + dotted);
    accept_random = std::rand();

    server_count++;
    int id = thread_start(server_session, &c, sizeof c);
    if (id < 0) {
        socket_remove(c);
        os_closesocket(c);
        server_count--;
        event_post(thread_end_event);
        Log(1, "cannot branch out");
        os_sleep_ms(1000);
        return;
    }
    Log(5, "started server #%i, id=%i", (int)server_count, id);
}

// Where s is to listen, as the bind failure names it: "0.0.0.0:24554",
// "[::]:24554", "[::1]:24554".
static std::string listen_address_text(os_socket s, const config* cfg)
{
    os_addr a;
    if (!cfg->bindaddr[0] || !os_addr_parse(cfg->bindaddr, &a)) {
        os_addr bound;
        a = os_addr{};
        a.family = os_getsockname(s, &bound) && bound.family == OS_AF_INET6 ? OS_AF_INET6 : OS_AF_INET;
    }
    char text[80];
    os_addr_port_text(&a, (uint16_t)cfg->iport, text, sizeof text);
    return text;
}

// True when the current configuration listens elsewhere than port and
// addr: the socket must then be made anew.
static bool listen_settings_changed(int port, const std::string& addr)
{
    config* now = config_acquire();
    bool changed = now && (now->iport != port || addr != now->bindaddr);
    config_release(now);
    return changed;
}

int listen_loop(os_socket s, config* cfg)
{
    // Kept by value: a record replaced by a reload goes once unused.
    const int bound_port = cfg->iport;
    const std::string bound_addr = cfg->bindaddr;
    if (!os_set_reuseaddr(s)) Log(1, "setsockopt (SO_REUSEADDR): %s", error_text(os_net_errno()));
    if (!os_bind(s, cfg->bindaddr, (uint16_t)cfg->iport)) {
        int err = os_net_errno();
        Log(0, "bind: %s: %s", listen_address_text(s, cfg).c_str(), error_text(err));
    }
    // A socket that does not listen would report itself ready at once and
    // turn the loop below into a spin.
    if (!os_listen(s, os_listen_backlog_max())) Log(0, "listen: %s", error_text(os_net_errno()));
    os_service_notify("READY=1");

    // Short waits: a reload asked for by SIGHUP is taken up within a second.
    const int wait_ms = 1000;
    for (;;) {
        int ready = os_poll(s, OS_POLL_READ, wait_ms);
        if (exiting) return -1;
        if (ready < 0) {
            int err = os_net_errno();
            if (err == OS_NET_EINTR) continue;
            Log(1, "select: %s", error_text(err));
            return -1;
        }
        // Without the reload thread the configuration is read here, and
        // callers wait in the backlog meanwhile.
        if (!reload_thread_runs) check_reload();
        // Callers waiting in the backlog stay on the socket unless the
        // new configuration listens elsewhere.
        if (listen_settings_changed(bound_port, bound_addr)) return 0;
        if (ready == 0) continue;

        os_socket c = os_accept(s, nullptr);
        if (c == OS_BAD_SOCKET) {
            int err = os_net_errno();
            if (exiting) return -1;
            // A connection that broke before it was taken must not stop
            // the server for everyone else.
            if (err == OS_NET_EINVAL || err == OS_NET_EINTR || os_net_accept_transient(err))
                continue;
            Log(1, "accept: %s", error_text(err));
            // Out of descriptors or memory: the sessions that hold them
            // will end. Waiting keeps the loop from spinning on the caller
            // still queued.
            if (os_net_accept_resource(err)) {
                os_sleep_ms(ACCEPT_RETRY_MS);
                continue;
            }
            return -1;
        }
        branch_out(c);
    }
}

// Names the caller of sock into host (its host name with backresolv, else
// its address text) and logs the incoming line. A v4-mapped caller of the
// dual-stack socket is named by its IPv4 address.
static void name_caller(os_socket sock, char* host, size_t size, const config* cfg)
{
    os_addr peer;
    if (!os_getpeername(sock, &peer)) peer = os_addr_from_ipv4(0, 0);
    peer_name(&peer, host, size, cfg);
    char dotted[64];
    os_addr_text(&peer, dotted, sizeof dotted);
    // A reverse look-up answer comes from the remote's name server.
    Log(3, "incoming from %s (%s)", str_printable(host).c_str(), dotted);
}

void server_session(void* arg)
{
    net_thread_mark(net_thread::incoming_session);
    os_socket sock = *static_cast<os_socket*>(arg);
    config* cfg = config_acquire();

    void* clone = cfg ? perl_init_clone(cfg) : nullptr;
    if (cfg) {
        char host[256];
        name_caller(sock, host, sizeof host, cfg);
        run_session(sock, nullptr, host, cfg);
    }
    Log(5, "downing server...");
    perl_done_clone(clone);

    socket_remove(sock);
    os_closesocket(sock);
    if (cfg) config_release(cfg);
    server_count--;
    event_post(thread_end_event);
}
