// Stopping the process: the socket library, the console break handling
// and the exit function. The process always ends
// through exit(), so exitfunc runs exactly once on the thread that called
// it; every other thread that reaches an end meanwhile waits for it.
#include "process/exit.h"

#include <cstdlib>

#include "config/config.h"
#include "log/log.h"
#include "net/servmgr.h"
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

[[noreturn]] void wait_forever()
{
    for (;;) os_sleep_ms(1000);
}

bool sessions_running()
{
    sem_guard g(vars_lock);
    return server_count > 0 || client_count > 0 || (clientmgr_thread != 0 && opt_server);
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
    // once; each round waits at most a second for one of them to end.
    while (sessions_running()) {
        if (clientmgr_thread != 0) event_post(wake_event);
        open_sockets_abort();
        if (event_wait(thread_end_event, 1) != 0) break;
    }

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
    object_close(node_lock);

    perl_done(1);

    if (cfg) {
        if (cfg->pid_file[0] && os_getpid() == main_pid) delete_file(cfg->pid_file);
        config_release(cfg);
    }

    object_close(config_lock);
    object_close(netbuf_lock);
    object_close(resolve_lock);
    object_close(log_lock);
    object_close(binlog_lock);
    object_close(vars_lock);
    event_close(thread_end_event);
    event_close(wake_event);

    error_text_cleanup();
}

void exit_process(int code)
{
    if (ending.exchange(true)) wait_forever();
    std::exit(code);
}

void exit_wait_if_ending()
{
    if (ending || exiting) wait_forever();
}
