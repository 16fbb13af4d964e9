// The text log: one printf-style entry point for every diagnostic of the
// program, written to the console and to the log file by two thresholds.
#pragma once
#include <string>
#include <vector>

// Level 0 is fatal (the line is written and the process ends with code 1),
// 1 errors, 2 warnings, 3 session events, 4 information, 5..10 tracing,
// negative levels are console-only progress lines without a line feed.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs the logger settings of a newly published configuration.
void log_apply(int loglevel, int conlog, const char* logfile,
               const std::vector<std::string>& nolog_masks);

// A hook that may rewrite, re-level or suppress a line before it is written
// (the Perl engine's on_log). It returns 0 to suppress; otherwise msg (a
// buffer of cap bytes) and *level may have been changed.
using log_hook_fn = int (*)(char* msg, size_t cap, int* level);
void log_set_hook(log_hook_fn hook);

// Called for level-0 lines before the process ends (message boxes of the
// service builds); nullptr for none.
using log_fatal_fn = void (*)(const char* msg);
void log_set_fatal_notify(log_fatal_fn fn);

// How a fatal line ends the process (std::exit until the process installs
// its own exit path, which keeps a second exit from racing the first).
using log_exit_fn = void (*)(int code);
void log_set_exit(log_exit_fn fn);

// Whether console lines are framed for a terminal (a wiping prefix, progress
// lines rewritten in place) or written as plain lines for a pipe, a file or
// the journal. By default the platform is asked; 0 or 1 force plain or
// terminal, -1 asks again.
void log_set_console_terminal(int mode);
bool log_console_terminal();
