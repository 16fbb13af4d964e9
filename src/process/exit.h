// The way out of the process and the state that stopping it needs: the
// session counters, the open-socket set, the socket library, the break
// handlers and the exit function that stops everything in order.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/net.h"

// Set once by the exit function: manager loops stop, session errors are no
// longer reported, and released configurations are not freed.
extern std::atomic<bool> exiting;
// Running incoming and outgoing sessions. Changed only under vars_lock;
// readable without it.
extern std::atomic<int> server_count;
extern std::atomic<int> client_count;
// The client manager's thread while it runs on a thread of its own, else 0.
extern std::atomic<int64_t> clientmgr_thread;
// The server manager's listening socket, OS_BAD_SOCKET between two passes.
// Whoever takes it out of here with exchange() closes it.
extern std::atomic<os_socket> listen_socket;
// Drawn at every accepted connection; the CRAM-MD5 challenge mixes it in.
extern std::atomic<int> accept_random;

// The open-socket set: every connected session socket, so that the exit
// function can stop blocked sessions. Kept under vars_lock; beyond
// OPEN_SOCKETS_MAX entries a socket is not recorded.
enum { OPEN_SOCKETS_MAX = 64 };
void socket_add(os_socket s);
void socket_remove(os_socket s);
int open_socket_count();
// Makes every blocked and later operation on each recorded socket fail at
// once. The sockets stay open: their sessions close them, so that no
// number is reused while a session still holds it.
void open_sockets_abort();

// Starts the socket library (version 1.1); fatal on failure. sock_done
// ends it.
void sock_init();
void sock_done();

// Registers exitfunc to run at process exit and installs the console
// control handler (a signal thread on POSIX). 1 on success.
int break_handlers_install();

// The exit function; runs once, on whichever thread ends the process.
void exitfunc();

// The console handler's choice for an event code: the message to log, or
// null when the event is ignored (log-off while running as an NT service).
// Logs "SigHandler(%lu)". The Win9x message window calls it directly.
const char* sig_handler(unsigned long code);
// The console control handler: logs, and ends the process with code 0
// unless the event is ignored. OS_SIGNAL_RELOAD asks the manager that
// owns reloading to read the configuration again and keeps running.
void sig_handler_exit(unsigned long code);

// Ends the process through exit(code), which runs exitfunc. When another
// thread is already ending the process, waits for it instead, so that
// exit never runs twice at once.
[[noreturn]] void exit_process(int code);
// For a manager that returns while another thread is ending the process:
// waits for that end instead of returning into a second exit. Returns at
// once otherwise.
void exit_wait_if_ending();
