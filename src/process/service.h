// Service control of both builds: the NT service entry points of norvd and
// the Win9x pseudo-services of norvd9x. Where the operating system has no
// such service manager they answer that the process is not a service; the
// argument-list builders and the service-name rule are plain logic.
#pragma once
#include <string>
#include <vector>

// NT service (norvd). A key name is the service database's, not a path.
enum {
    SERVICE_KEY_CHARS = 260,
    SERVICE_KEY_BUF = SERVICE_KEY_CHARS + 1,
};
extern char service_key_name[SERVICE_KEY_BUF];  // "norvd-service" unless -S maps it
extern int service_mode;            // set while running under the service manager

// 1: not started by the service manager, go on as a console program;
// 0: the service ran and ended, or the dispatcher failed (main returns -1).
int tell_start_ntservice();
// Install or uninstall for service_action 1 or -1; ends the process itself
// on success, returns non-zero on failure and 0 when there was nothing to do.
int ntservice_command();

// The stored argument list of an installed service: program_path first,
// then the command line re-scanned with optstring, each option word written
// back without the letters i, u and t (and t's argument); words left without
// letters are dropped; the non-option words follow unchanged.
std::vector<std::string> make_service_args(const char* program_path, int argc,
                                           char* const* argv, const char* optstring);

// Win9x pseudo-services (norvd9x).
extern int w9x_running;         // set when the process runs on as the mailer
extern int service_registered;  // registered as a service process

// -1: go on with the normal start; otherwise the process's exit code.
int w9x_service_dispatch(int argc, char** argv);
// Normalises service_name to "norvd9x-service" or "norvd9x-service-NAME";
// "all" and names already of that form are kept.
void w9x_service_name_fix();
// The RunServices command line: argv[0] first, then "--service", then the
// rest of make_service_args; strings with a space are double-quoted.
std::string w9x_command_line(int argc, char* const* argv);

// Starts the Win9x control window's thread (every norvd9x run): closing,
// log-off, shutdown and the control message end the process through
// end(code) with the event code, or (unsigned long)-1 when the window
// ended without one. 1 started; 0 where the system has no such window.
int w9x_window_start(void (*end)(unsigned long code));

// Starts the tray thread of norvd -T (hides the minimised console behind a
// notification-area icon, Shift+arrows resize the screen buffer). 1 started,
// 0 when it cannot run here (its console-only line says why).
int tray_start();

// The console of norvd9x (a GUI program opens one for its output).
void console_open();
void console_close();
