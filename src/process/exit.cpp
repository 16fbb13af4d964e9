// Stopping the process: the socket library, the console break handling
// and the exit function. The process always ends
// through exit(), so exitfunc runs exactly once on the thread that called
// it; every other thread that reaches an end meanwhile waits for it.
#include "process/exit.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "net/servmgr.h"
#include "net/thread_kind.h"
#include "outbound/bsy.h"
#include "process/service.h"
#include "platform/notify.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "process/options.h"
#include "platform/sem.h"
#include "util/files.h"
#include "perl/perlhooks.h"

namespace {

// Claimed by the first thread that ends the process.
std::atomic<bool> ending{false};
// The code that thread passed to exit(), for an end that cannot wait for
// the usual one.
std::atomic<int> ending_code{0};

// How long the end of the process waits for its sessions, all told. An
// aborted socket ends a session at once; only one stuck elsewhere (a slow
// disk, a hook that does not return) takes this long.
constexpr uint64_t SESSIONS_END_WAIT_MS = 10000;

[[noreturn]] void wait_forever()
{
    for (;;) os_sleep_ms(1000);
}

// Sessions and the client manager's thread still running, except the
// thread that ends the process: it is past its own work.
struct still_running {
    int incoming, outgoing;
    bool manager;
    bool any() const { return incoming > 0 || outgoing > 0 || manager; }
};

still_running others_running()
{
    const net_thread here = net_thread_kind();
    still_running r{server_count, client_count, clientmgr_thread != 0 && opt_server};
    if (here == net_thread::incoming_session && r.incoming > 0) r.incoming--;
    if (here == net_thread::outgoing_session && r.outgoing > 0) r.outgoing--;
    if (here == net_thread::client_manager) r.manager = false;
    return r;
}

// Tells every session (and the client manager) that the process ends and
// waits until all have ended; false when some still run at the deadline.
// Sessions that start meanwhile are told in the next round.
bool stop_sessions()
{
    const uint64_t deadline = os_monotonic_ms() + SESSIONS_END_WAIT_MS;
    while (others_running().any()) {
        uint64_t now = os_monotonic_ms();
        if (now >= deadline) return false;
        if (clientmgr_thread != 0) event_post(wake_event);
        open_sockets_abort();
        event_wait(thread_end_event, 1);
    }
    return true;
}

void report_running()
{
    still_running r = others_running();
    if (r.incoming || r.outgoing)
        Log(1, "%d incoming and %d outgoing session(s) still running at the end", r.incoming, r.outgoing);
    for (const std::string& whose : open_socket_owners()) Log(1, "still running: %s", whose.c_str());
    if (r.manager) Log(1, "the client manager is still running at the end");
}

} // namespace

void sock_init()
{
    int major = 0, minor = 0;
    if (!os_net_start(&major, &minor)) Log(0, "Cannot initialise WinSock");
    if (major != 1 || minor != 1)
        Log(0, "WinSock %d.%d detected. Required version 1.1", major, minor);
}

void sock_done() { os_net_stop(); }

const char* sig_handler(unsigned long code)
{
    Log(8, "SigHandler(%lu)", code);
    switch (code) {
    case 0:
    case 1: return "Interrupted by keyboard";
    case 2: return "Interrupted by Close";
    case 5:
        // A user logging off must not stop the service.
        if (build_kind == BUILD_NORVD && service_mode) return nullptr;
        return "Interrupted by LogOff";
    case 6: return "Interrupted by Shutdown";
    case 254: return "Interrupted by service stop";
    case 255: return "Interrupted by service restart";
    default: return "Interrupted by unknown signal";
    }
}

void sig_handler_exit(unsigned long code)
{
    Log(8, "SigHandlerExit(%lu)", code);
    if (code == OS_SIGNAL_RELOAD) {
        // A run that polls and quits keeps the configuration it started
        // with, as it does with -C.
        if (opt_poll) {
            Log(2, "reload request ignored while polling");
            return;
        }
        config_request_reload();
        if (opt_server) servmgr_reload_asked();
        // Alone, the client manager reloads between its passes; beside
        // it, the server manager notices within a second.
        if (!opt_server) event_post(wake_event);
        return;
    }
    const char* msg = sig_handler(code);
    if (msg == nullptr) return;
    Log(1, "%s", msg);
    exit_process(0);
}

// The Win9x control window's way out: the event's line when it had one,
// then the normal end.
static void w9x_window_end(unsigned long code)
{
    if (code != static_cast<unsigned long>(-1)) {
        const char* msg = sig_handler(code);
        if (msg) Log(1, "%s", msg);
    }
    exit_process(0);
}

int break_handlers_install()
{
    static bool registered = false;
    if (!registered) {
        if (std::atexit(exitfunc) != 0) return 0;
        registered = true;
        log_set_exit(exit_process);
    }
    // norvd9x's control window takes close, log-off and shutdown where the
    // system has it; console events still reach a run that has a console
    // (and are the only break events where there is no such window).
    if (build_kind == BUILD_NORVD9X) w9x_window_start(w9x_window_end);
    return os_signals_install(sig_handler_exit);
}

void exitfunc()
{
    // A second exit() (a fatal line on a thread while the process is
    // already ending) must not stop everything twice.
    static std::atomic<bool> ran{false};
    if (ran.exchange(true)) return;

    Log(7, "exitfunc()");
    exiting = true;
    os_service_notify("STOPPING=1");
    config_set_exiting();

    // Stop the sessions: aborted sockets make blocked sessions fail at
    // once. What they use is torn down only once they have all ended.
    const bool all_ended = stop_sessions();
    if (!all_ended) report_running();

    os_socket ls = listen_socket.exchange(OS_BAD_SOCKET);
    if (ls != OS_BAD_SOCKET) {
        Log(5, "Closing socket # %i", (int)ls);
        // Wake the server manager out of its wait before the number goes.
        os_socket_abort(ls);
        os_closesocket(ls);
    }

    config* cfg = config_acquire();
    if (cfg) bsy_remove_all(cfg);

    sock_done();

    perl_done(1);

    if (cfg) {
        if (cfg->pid_file[0] && os_getpid() == main_pid) delete_file(cfg->pid_file);
        config_release(cfg);
    }

    // A session that is still running uses the locks, the configuration
    // and the program's static objects: the process ends here, without
    // the destructors that exit() would run under it.
    if (!all_ended) {
        std::fflush(nullptr);
        std::_Exit(ending_code);
    }

    event_close(thread_end_event);
    event_close(wake_event);

    error_text_cleanup();
}

void exit_process(int code)
{
    if (ending.exchange(true)) wait_forever();
    ending_code = code;
    std::exit(code);
}

void exit_wait_if_ending()
{
    if (ending || exiting) wait_forever();
}
