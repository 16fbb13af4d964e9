// Win32 process services: the error-text cache with the fixed Winsock
// table, the platform id, environment, clocks and the system's local time,
// secure random bytes and dynamic libraries.
#include "platform/sys.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/error_cache.h"
#include "platform/thread.h"
#include "platform/win32_util.h"

// --- shared helpers ------------------------------------------------------

namespace win32 {

namespace {
constexpr int64_t EPOCH_DIFF_100NS = 116444736000000000LL; // 1601 to 1970
}

int64_t filetime_to_unix(const FILETIME& ft)
{
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    // Negative for a moment before 1970. With v = -1 the formula below gives -((1 + 9999999) /
    // 10000000) = -1, where plain division would give 0; an exact -10000000 also gives -1.
    int64_t v = static_cast<int64_t>(u.QuadPart) - EPOCH_DIFF_100NS;
    // Floor division, so that times before 1970 round downwards too.
    return v >= 0 ? v / 10000000 : -((-v + 9999999) / 10000000);
}

FILETIME unix_to_filetime(int64_t t)
{
    ULARGE_INTEGER u;
    // One second is 10000000 units of 100 ns, so t = 0 becomes 116444736000000000. The sum must
    // not be negative, which puts the earliest usable t at -11644473600, the start of 1601.
    u.QuadPart = static_cast<ULONGLONG>(t * 10000000 + EPOCH_DIFF_100NS);
    FILETIME ft;
    ft.dwLowDateTime = u.LowPart;
    ft.dwHighDateTime = u.HighPart;
    return ft;
}

// Both last_error and fail_with pass through here. The two results map to themselves, so a code
// that is normalised twice stays the same.
static DWORD normalise(DWORD code)
{
    switch (code) {
    case ERROR_PATH_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
    case ERROR_ALREADY_EXISTS: return ERROR_FILE_EXISTS;
    default: return code;
    }
}

int last_error() { return static_cast<int>(normalise(GetLastError())); }

int fail_with(DWORD code)
{
    SetLastError(normalise(code));
    return 0;
}

// Backslashes are literal to the parser unless a double quote follows them, so a run of them is
// only counted until the next character shows how many to write.
std::string quote_arg(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            slashes++;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before other characters the
        // run is written as it was.
        if (c == '"')
            out.append(slashes * 2 + 1, '\\');
        else
            out.append(slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

} // namespace win32

// --- error texts -------------------------------------------------------

namespace {

struct wsa_text {
    int code;
    const char* text;
};

// The Windows Sockets error list: answered without the cache.
const wsa_text WSA_TEXTS[] = {
    {10004, "{10004} Interrupted function call"},
    {10009, "{10009} File handle is not valid"},
    {10013, "{10013} Permission denied"},
    {10014, "{10014} Bad address"},
    {10022, "{10022} Invalid argument"},
    {10024, "{10024} Too many open files"},
    {10035, "{10035} Resource temporarily unavailable"},
    {10036, "{10036} Operation now in progress"},
    {10037, "{10037} Operation already in progress"},
    {10038, "{10038} Socket operation on nonsocket"},
    {10039, "{10039} Destination address required"},
    {10040, "{10040} Message too long"},
    {10041, "{10041} Protocol wrong type for socket"},
    {10042, "{10042} Bad protocol option"},
    {10043, "{10043} Protocol not supported"},
    {10044, "{10044} Socket type not supported"},
    {10045, "{10045} Operation not supported"},
    {10046, "{10046} Protocol family not supported"},
    {10047, "{10047} Address family not supported by protocol family"},
    {10048, "{10048} Only one usage of each socket address (protocol/network address/port) is normally permitted"},
    {10049, "{10049} Cannot assign requested address"},
    {10050, "{10050} Network is down"},
    {10051, "{10051} Network is unreachable"},
    {10052, "{10052} Network dropped connection on reset"},
    {10053, "{10053} Software caused connection abort"},
    {10054, "{10054} An existing connection was forcibly closed by the remote host"},
    {10055, "{10055} No buffer space available"},
    {10056, "{10056} Socket is already connected"},
    {10057, "{10057} Socket is not connected"},
    {10058, "{10058} Cannot send after socket shutdown"},
    {10059, "{10059} Too many references"},
    {10060, "{10060} Connection timed out"},
    {10061, "{10061} Connection refused"},
    {10062, "{10062} Cannot translate name"},
    {10063, "{10063} Name too long"},
    {10064, "{10064} Host is down"},
    {10065, "{10065} No route to host"},
    {10066, "{10066} Directory not empty"},
    {10067, "{10067} Too many processes"},
    {10070, "{10070} Stale file handle reference"},
    {10071, "{10071} Item is remote"},
    {10091, "{10091} Network subsystem is unavailable"},
    {10092, "{10092} Winsock.dll version out of range"},
    {10093, "{10093} Successful WSAStartup not yet performed"},
    {10101, "{10101} Graceful shutdown in progress"},
    {11001, "{11001} No such host is known."},
    {11002, "{11002} Nonauthoritative host not found"},
};

// Builds "{code} text" in a block from malloc, which has to be released with free; null when that
// allocation fails. error_text passes this function to the cache.
char* make_error_text(int code)
{
    unsigned ucode = static_cast<unsigned>(code);
    char* sys = nullptr;
    // The system allocates the text and stores its address in sys, hence the cast. Markers such as
    // %1 stay as they are, since there are no arguments to fill them.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, ucode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&sys), 0, nullptr);
    std::string text;
    if (n == 0 || !sys || !*sys) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "{%u} Unknown Win32API error", ucode);
        text = buf;
    } else {
        // The console shows the OEM code page.
        CharToOemA(sys, sys);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "{%u} ", ucode);
        text = prefix;
        // System messages usually end in a line break, so code 5 gives "{5} Access is denied."
        // followed by two spaces, and the text stays on one line.
        for (const char* p = sys; *p; ++p)
            text += (*p == '\r' || *p == '\n') ? ' ' : *p;
    }
    if (sys)
        LocalFree(sys);
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out)
        std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

} // namespace

const char* error_text(int code)
{
    for (const wsa_text& w : WSA_TEXTS)
        if (w.code == code)
            return w.text;
    return cached_error_text(code, make_error_text);
}

void error_text_cleanup()
{
    // The texts stay until the process is gone: a session thread that
    // outlived the exit function's wait may still be printing one.
}

// Resolver errors are Winsock codes already (11001 and its neighbours).
int os_resolver_error_code(int resolver_error) { return resolver_error; }

// --- platform identity and environment ---------------------------------

namespace {

// 0 while unknown: a failed query is repeated next time.
std::atomic<DWORD> g_platform_id{0};

// Threads that find 0 at the same time each ask the system and store the same value, so no lock is
// needed.
DWORD platform_id()
{
    DWORD id = g_platform_id.load();
    if (id)
        return id;
    OSVERSIONINFOA v;
    std::memset(&v, 0, sizeof v);
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL ok = GetVersionExA(&v);
#pragma GCC diagnostic pop
    if (!ok)
        return 0;
    g_platform_id = v.dwPlatformId;
    return v.dwPlatformId;
}

} // namespace

// When the platform query fails, this and os_is_win9x both return 0, so a 0 from one does not
// prove the other.
int os_is_nt() { return platform_id() == VER_PLATFORM_WIN32_NT ? 1 : 0; }
int os_is_win9x() { return platform_id() == VER_PLATFORM_WIN32_WINDOWS ? 1 : 0; }

const char* os_name() { return "Win32"; }

int os_getpid() { return static_cast<int>(GetCurrentProcessId()); }

bool os_process_exists(int pid)
{
    if (pid <= 0) return false;
    // The limited right exists from Vista on; Windows 9x process ids are
    // addresses, which the int of a busy flag may show as negative.
    static const DWORD right = LOBYTE(LOWORD(GetVersion())) >= 6 && os_is_nt()
                                   ? PROCESS_QUERY_LIMITED_INFORMATION
                                   : PROCESS_QUERY_INFORMATION;
    HANDLE h = OpenProcess(right, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return alive;
}

int os_unsetenv(const char* name)
{
    // _putenv deletes a variable when nothing follows the equals sign. That clears the run-time's
    // copy; the null value passed below clears the system's block.
    std::string entry = std::string(name) + "=";
    if (_putenv(entry.c_str()) != 0)
        return 0;
    return SetEnvironmentVariableA(name, nullptr) ? 1 : 0;
}
const char* os_getenv(const char* name) { return std::getenv(name); }

int os_setenv(const char* name, const char* value)
{
    // The run-time's copy serves getenv, the system's block serves the
    // programs the process starts.
    std::string entry = std::string(name) + "=" + (value ? value : "");
    if (_putenv(entry.c_str()) != 0)
        return 0;
    return SetEnvironmentVariableA(name, value ? value : "") ? 1 : 0;
}

char** os_environ() { return _environ; }

// --- clocks and time zones ---------------------------------------------

int64_t os_time()
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return win32::filetime_to_unix(ft);
}

namespace {

// Counts from 0, as tm_yday does, and mon must be 0 to 11 because it indexes the table. 1 March
// 2024 gives 59 + 1 - 1 + 1 = 60; in 2023 it is 59.
int day_of_year(int year, int mon, int mday)
{
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return before[mon] + mday - 1 + (leap && mon > 1 ? 1 : 0);
}

// The last second the run-time's 64-bit gmtime took: 3000-12-31 23:59:59.
constexpr int64_t GMTIME_MAX = 32535215999LL;

} // namespace

// Computed here from the days since 1970 (the C run-time of Windows 98
// has no 64-bit gmtime), over the range that run-time call accepted.
void os_gmtime(int64_t t, struct tm* out)
{
    std::memset(out, 0, sizeof *out);
    if (t < 0 || t > GMTIME_MAX)
        return;
    int64_t days = t / 86400, secs = t % 86400;
    out->tm_hour = static_cast<int>(secs / 3600);
    out->tm_min = static_cast<int>(secs / 60 % 60);
    out->tm_sec = static_cast<int>(secs % 60);
    out->tm_wday = static_cast<int>((days + 4) % 7); // 1970-01-01 was a Thursday
    // Civil date from a day count, in 400-year eras starting on 1 March.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int mon = static_cast<int>(mp < 10 ? mp + 2 : mp - 10);
    int year = static_cast<int>(yoe + era * 400 + (mon < 2 ? 1 : 0));
    out->tm_year = year - 1900;
    out->tm_mon = mon;
    out->tm_mday = mday;
    out->tm_yday = day_of_year(year, mon, mday);
}

void os_system_localtime(int64_t t, struct tm* out)
{
    // The zone the system is set to, whatever the TZ variable says.
    FILETIME ft = win32::unix_to_filetime(t);
    SYSTEMTIME utc, local;
    // Windows NT applies the rule in force at that time; Windows 9x knows
    // only the zone's offset of now.
    using to_local = BOOL(WINAPI*)(const TIME_ZONE_INFORMATION*, const SYSTEMTIME*, LPSYSTEMTIME);
    static const auto tz_local =
        win32::system_fn<to_local>("KERNEL32.DLL", "SystemTimeToTzSpecificLocalTime");
    FILETIME lft;
    bool ok = tz_local && os_is_nt()
                  ? FileTimeToSystemTime(&ft, &utc) && tz_local(nullptr, &utc, &local)
                  : FileTimeToLocalFileTime(&ft, &lft) && FileTimeToSystemTime(&lft, &local);
    if (!ok) {
        os_gmtime(t, out);
        return;
    }
    std::memset(out, 0, sizeof *out);
    out->tm_year = local.wYear - 1900;
    out->tm_mon = local.wMonth - 1;
    out->tm_mday = local.wDay;
    out->tm_hour = local.wHour;
    out->tm_min = local.wMinute;
    out->tm_sec = local.wSecond;
    out->tm_wday = local.wDayOfWeek;
    out->tm_yday = day_of_year(local.wYear, local.wMonth - 1, local.wDay);
    TIME_ZONE_INFORMATION tz;
    DWORD mode = GetTimeZoneInformation(&tz);
    out->tm_isdst = mode == TIME_ZONE_ID_DAYLIGHT ? 1 : 0;
}

void os_tzset() { _tzset(); }

void os_sleep_ms(int ms)
{
    // A negative number cast to DWORD would be a very long wait, and -1 would be INFINITE.
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

uint64_t os_monotonic_ms()
{
    static LARGE_INTEGER freq = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Whole seconds and the rest are scaled apart, because the full counter times 1000 could
    // overflow. At 10000000 ticks a second, 25000123 ticks give 2 * 1000 + 5000123 * 1000 /
    // 10000000 = 2500.
    return static_cast<uint64_t>(now.QuadPart / freq.QuadPart * 1000 +
                                 now.QuadPart % freq.QuadPart * 1000 / freq.QuadPart);
}

int os_secure_random(void* buf, size_t n)
{
    HCRYPTPROV prov = 0;
    // The CryptoAPI of Windows 98 knows no silent flag.
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT) &&
        !CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return 0;
    BOOL ok = CryptGenRandom(prov, static_cast<DWORD>(n), static_cast<BYTE*>(buf));
    CryptReleaseContext(prov, 0);
    return ok ? 1 : 0;
}

// --- dynamic libraries -------------------------------------------------

namespace {
// One buffer for each thread, so a failure elsewhere cannot replace the text between a call and
// os_dl_error. Longer texts are cut at 127 characters.
thread_local char t_dl_error[128];

void dl_note_error()
{
    std::snprintf(t_dl_error, sizeof t_dl_error, "%s", error_text(static_cast<int>(GetLastError())));
}
} // namespace

void* os_dl_open(const char* name)
{
    HMODULE h = LoadLibraryA(name);
    if (!h)
        dl_note_error();
    return reinterpret_cast<void*>(h);
}

void* os_dl_sym(void* lib, const char* symbol)
{
    // No error is noted here, so os_dl_error still shows the thread's previous failure.
    if (!lib)
        return nullptr;
    FARPROC p = GetProcAddress(static_cast<HMODULE>(lib), symbol);
    if (!p)
        dl_note_error();
    return reinterpret_cast<void*>(p);
}

void os_dl_close(void* lib)
{
    if (lib)
        FreeLibrary(static_cast<HMODULE>(lib));
}

// Gives the thread's last failed open or lookup, since a success does not clear it; empty when
// none has failed. The pointer is good until the thread ends, its content until the next failure.
const char* os_dl_error()
{
    const char* e = t_dl_error;
    return e;
}

FARPROC win32::system_proc(const char* dll, const char* name)
{
    HMODULE h = GetModuleHandleA(dll);
    if (!h)
        h = LoadLibraryA(dll); // kept loaded: system DLLs stay for the process
    return h ? GetProcAddress(h, name) : nullptr;
}
