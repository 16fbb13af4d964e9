// Process-wide operating-system services: error texts, platform identity,
// process id, environment, clock and time zone, secure random bytes and
// dynamic libraries.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

// "{code} " followed by the system's text for the code; lives until exit,
// never null. Resolver errors come as os_resolver_error_code(n).
const char* error_text(int code);
void error_text_cleanup();
int os_resolver_error_code(int resolver_error); // maps into error_text's code space

int os_is_nt();     // 0 on POSIX
int os_is_win9x();  // 0 on POSIX
const char* os_name();       // e.g. "Linux" (uname), "Win32" on Windows builds

int os_getpid();
// Whether a process with this id exists on this machine (one we may not
// signal counts as existing). Ids of 0 and below name no process.
bool os_process_exists(int pid);
const char* os_getenv(const char* name);        // nullptr when unset
int os_setenv(const char* name, const char* value); // 1 ok
int os_unsetenv(const char* name);                  // 1 ok
// The process environment as NAME=value strings, null-terminated array.
char** os_environ();

int64_t os_time();                       // the system's UTC clock, seconds since 1970
void os_gmtime(int64_t t, struct tm* out); // thread-safe UTC conversion
// Local time by the operating system's own zone rules, ignoring the TZ
// variable of the environment (on POSIX: the zone file of the system).
void os_system_localtime(int64_t t, struct tm* out);
void os_tzset();                          // apply the environment's TZ to the C library
void os_sleep_ms(int ms);
uint64_t os_monotonic_ms();

// Fills buf with bytes from the system's secure generator; 1 ok, 0 failed.
int os_secure_random(void* buf, size_t n);

void* os_dl_open(const char* name);              // nullptr on failure
void* os_dl_sym(void* lib, const char* symbol);
void os_dl_close(void* lib);
const char* os_dl_error();
