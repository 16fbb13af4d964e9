// Starting external programs through the system's command interpreter:
// "/bin/sh -c" on POSIX, the interpreter named by COMSPEC with " /C " on
// Windows. Children get the calling process's environment and current
// directory and none of its open files or sockets besides the standard
// streams.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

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

// Starting, signalling and waiting for a program directly (no shell), as
// a supervisor or a whole-program test does.

// Starts program with the arguments after argv[0] (which is program).
// env entries: "NAME=value" sets NAME for the child, "-NAME" removes it
// from the inherited environment. Standard input reads nothing; standard
// output and error go to the files (created or truncated; empty: nowhere);
// cwd empty keeps the caller's directory. The child gets the ordinary
// signal behaviour. Returns the process id (> 0), or -1 (os_errno()).
int64_t os_spawn(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& out_path,
                 const std::string& err_path, const std::string& cwd);
// Delivers a console event to the process: 0 interrupt, 1 quit,
// 2 hang-up/close, 6 terminate, 9 kill (not catchable). 1 ok, 0 failed.
int os_signal_process(int64_t pid, int code);
// Waits at most timeout_ms (negative: no limit) for a child started by
// os_spawn to end: 1 ended, *exit_code holding its code (128 plus the
// signal number when a signal ended it); 0 still running; -1 error.
int os_wait_process(int64_t pid, int timeout_ms, int* exit_code);
