// The command-line parser of both builds, their usage texts and version
// line; it fills the start-up switches (config/switches.h).
#pragma once
#include <string>
#include <vector>

#include "config/switches.h"

extern const char* const NORVD_OPTIONS;    // "CchmP:pqrsv-:?TiuS:"
extern const char* const NORVD9X_OPTIONS;  // "CchmP:pqrsv-:?t:iuS:"
const char* build_options(int build);

// The invoked program name after its last slash, backslash or colon.
const char* program_name(const char* argv0);

// Parses the command line into the switches and returns config_name.
// Conflicts are fatal; -h, -? and --help print the usage text and exit 1.
const char* parse_args(int argc, char** argv, int build);
// The same with the NORVD_RERUN test given explicitly: under rerun the
// switches -P, -i, -u and -t are ignored (their arguments still consumed).
const char* parse_args_rerun(int argc, char** argv, int build, bool rerun);

// Prints the usage text of the build and the notice on stdout, exits with 1.
[[noreturn]] void usage(int build);

// "Norvd 0.9.6a-173 (Sep 11 2003 16:26:32/Linux)\n"
std::string version_line(int build);
// "/Win32" or "/Win9x" on Windows, "/" and the system's name elsewhere.
std::string platform_suffix(int build);
// The build's date and time as "Sep 11 2003 16:26:32" (day not padded).
std::string build_stamp(const char* date, const char* time);

// Puts every switch back to its initial value (for a second parse).
void options_reset();
