// Starting external programs through the system's command interpreter:
// "/bin/sh -c" on POSIX, the interpreter named by COMSPEC with " /C " on
// Windows. Children get the calling process's environment and current
// directory and none of its open files or sockets besides the standard
// streams.
#pragma once

// Results of os_run_shell.
enum {
    OS_RUN_OK = 0,            // *exit_code holds the command's exit code
    OS_RUN_CREATE_FAILED = 1, // the process could not be started (os_errno())
    OS_RUN_WAIT_FAILED = 2,   // waiting for it failed (os_errno())
    OS_RUN_NO_EXIT_CODE = 3,  // it ended, but its exit code cannot be read
};

// Runs the command line and waits for it without a time limit. A command
// ended by a signal reports 128 plus the signal number, as shells do.
int os_run_shell(const char* command, int* exit_code);

// Starts the command line detached: in a session and process group of its
// own, not waited for, leaving no zombie behind. With hidden set its
// standard streams go nowhere (no console window on Windows); title names
// the console window where the platform opens one (ignored on POSIX).
// Standard input is never shared. 1 started, 0 failed (os_errno()).
int os_start_detached(const char* command, int hidden, const char* title);
