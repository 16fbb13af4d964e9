// The way out of the process: the socket library, the break handlers and
// the exit function that stops everything in order (the state it stops is
// in protocol/sessions.h).
#pragma once
#include "protocol/sessions.h"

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
