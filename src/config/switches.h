// The start-up switches of the process: filled from the command line by
// the parser (process/options.h) before any thread starts and read-only
// afterwards, so that every room above the configuration may read them.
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
// -n: read and check the configuration and the start-up checks, print
// every problem, and exit (0 the daemon could start, 1 it could not).
extern int opt_check;
// 0 none, 1 install, -1 uninstall, 2 start, -2 stop, 3 restart, 4 status,
// -4 running as a service.
extern int service_action;
extern char* service_name;          // from -S (mem_strdup'ed), or nullptr
extern int opt_tray;
extern std::vector<std::string> poll_list;
extern int main_pid;

extern const char* const NORVD_VERSION;    // "0.9.6a-173"
