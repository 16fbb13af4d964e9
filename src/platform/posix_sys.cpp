// POSIX process services: error texts (cached in error_cache.cpp),
// platform identity, environment, clocks and the system's own local time,
// secure random bytes and dynamic libraries.
#include "platform/sys.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "platform/error_cache.h"
#include "platform/thread.h"
#include "platform/tzfile.h"

extern char** environ;

// --- error texts -------------------------------------------------------

namespace {

// Resolver errors live in a code range of their own, far above errno values.
constexpr int RESOLVER_BASE = 0x4000000;
constexpr int RESOLVER_SPAN = 0x10000;

char* make_error_text(int code)
{
    char sys[256];
    const char* msg;
    if (code >= RESOLVER_BASE && code < RESOLVER_BASE + 2 * RESOLVER_SPAN) {
        int n = code - RESOLVER_BASE;
        int rc = n < RESOLVER_SPAN ? -n : n - RESOLVER_SPAN;
        msg = gai_strerror(rc);
    } else {
        msg = strerror_r(code, sys, sizeof sys); // the GNU form returns the text
    }
    if (!msg || !*msg)
        msg = "Unknown error";
    size_t need = std::strlen(msg) + 16;
    char* text = static_cast<char*>(std::malloc(need));
    if (!text)
        return nullptr;
    std::snprintf(text, need, "{%d} %s", code, msg);
    // Keep each text on one log line.
    for (char* p = std::strchr(text, '}'); p && *p; ++p)
        if (*p == '\r' || *p == '\n')
            *p = ' ';
    return text;
}

} // namespace

const char* error_text(int code)
{
    return cached_error_text(code, make_error_text);
}

void error_text_cleanup()
{
    // The texts stay until the process is gone: a session thread that
    // outlived the exit function's wait may still be printing one, and the
    // memory goes back with the process anyway.
}

int os_resolver_error_code(int resolver_error)
{
    int n = resolver_error < 0 ? -resolver_error : resolver_error + RESOLVER_SPAN;
    if (n >= 2 * RESOLVER_SPAN)
        n = 2 * RESOLVER_SPAN - 1;
    return RESOLVER_BASE + n;
}

// --- platform identity and environment ---------------------------------

int os_is_nt() { return 0; }
int os_is_win9x() { return 0; }

const char* os_name()
{
    static const std::string name = [] {
        struct utsname u;
        if (uname(&u) == 0 && u.sysname[0])
            return std::string(u.sysname);
        return std::string("POSIX");
    }();
    return name.c_str();
}

int os_getpid() { return static_cast<int>(getpid()); }

bool os_process_exists(int pid)
{
    if (pid <= 0) return false;
    int err = errno;
    bool exists = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    errno = err;
    return exists;
}
const char* os_getenv(const char* name) { return std::getenv(name); }

int os_setenv(const char* name, const char* value)
{
    return setenv(name, value ? value : "", 1) == 0 ? 1 : 0;
}

int os_unsetenv(const char* name) { return unsetenv(name) == 0 ? 1 : 0; }

char** os_environ() { return environ; }

// --- clocks and time zones ---------------------------------------------

int64_t os_time() { return static_cast<int64_t>(time(nullptr)); }

void os_gmtime(int64_t t, struct tm* out)
{
    time_t tt = static_cast<time_t>(t);
    if (!gmtime_r(&tt, out))
        std::memset(out, 0, sizeof *out);
}

void os_system_localtime(int64_t t, struct tm* out)
{
    // The system's zone, read once; without a zone file the system keeps UTC.
    static const tz_rules* zone = tz_rules_load("/etc/localtime");
    tz_rules_localtime(zone, t, out);
}

void os_tzset() { tzset(); }

void os_sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    struct timespec req{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint64_t os_monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

int os_secure_random(void* buf, size_t n)
{
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return 1;
}

// --- dynamic libraries -------------------------------------------------

// Global binding so that modules the library loads itself (Perl's XS
// extensions) find its symbols.
void* os_dl_open(const char* name) { return dlopen(name, RTLD_NOW | RTLD_GLOBAL); }
void* os_dl_sym(void* lib, const char* symbol) { return lib ? dlsym(lib, symbol) : nullptr; }

void os_dl_close(void* lib)
{
    if (lib)
        dlclose(lib);
}

const char* os_dl_error()
{
    const char* e = dlerror();
    return e ? e : "";
}
