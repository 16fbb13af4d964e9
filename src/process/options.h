// The start-up switches of the process, filled from the command line before
// any thread starts and read-only afterwards, and the command-line parser.
#pragma once
#include <string>
#include <vector>

// The two deliverables share one start-up; they differ in option letters,
// usage text, service handling and the platform suffix.
enum norvd_build { BUILD_NORVD = 0, BUILD_NORVD9X = 1 };

extern int build_kind;              // the norvd_build of this process
extern const char* config_name;     // first non-option argument, or nullptr
extern int opt_server;
extern int opt_client;
extern int opt_poll;
extern int opt_quiet;
extern int opt_verbose;
extern int opt_reload_config;
extern int opt_no_md5;
extern int opt_no_crypt;
// 0 none, 1 install, -1 uninstall, 2 start, -2 stop, 3 restart, 4 status,
// -4 running as a service.
extern int service_action;
extern char* service_name;          // from -S (mem_strdup'ed), or nullptr
extern int opt_tray;
extern std::vector<std::string> poll_list;
extern int main_pid;

extern const char* const NORVD_VERSION;    // "0.9.6a-173"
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
