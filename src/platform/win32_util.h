// Helpers shared by the Win32 backend files of the platform layer only.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace win32 {

// Seconds since 1970 (UTC) from a FILETIME and back.
int64_t filetime_to_unix(const FILETIME& ft);
FILETIME unix_to_filetime(int64_t t);

// The calling thread's last error, with the codes that mean the same to
// callers made one (a missing directory on the way is a missing file; an
// existing target is an existing file).
int last_error();
// Stores the normalised form of code as the thread's last error; 0 always.
int fail_with(DWORD code);

// A process-wide lock on a critical section, for the backend's own tables
// (the run-time of the 32-bit build has no std::mutex).
class cs_lock {
public:
    cs_lock() { InitializeCriticalSection(&cs_); }
    ~cs_lock() { DeleteCriticalSection(&cs_); }
    cs_lock(const cs_lock&) = delete;
    cs_lock& operator=(const cs_lock&) = delete;
    void lock() { EnterCriticalSection(&cs_); }
    void unlock() { LeaveCriticalSection(&cs_); }

private:
    CRITICAL_SECTION cs_;
};

class cs_guard {
public:
    explicit cs_guard(cs_lock& l) : l_(l) { l_.lock(); }
    ~cs_guard() { l_.unlock(); }
    cs_guard(const cs_guard&) = delete;
    cs_guard& operator=(const cs_guard&) = delete;

private:
    cs_lock& l_;
};

// An entry point looked up by name in a system DLL that is already loaded
// (kernel32, advapi32, ws2_32 ...), or null when this Windows lacks it.
// Functions the oldest supported Windows has not are reached only so.
FARPROC system_proc(const char* dll, const char* name);

template <typename F>
F system_fn(const char* dll, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(system_proc(dll, name)));
}

// The short text form of an IPv6 address (16 bytes), as inet_ntop writes
// it, for the socket libraries that have no inet_ntop.
void ipv6_text(const uint8_t* bytes, char* out, size_t size);

// For the platform checks: from now on the socket calls take the forms they
// take with Windows 98's socket library, as if getaddrinfo, getnameinfo,
// inet_pton and inet_ntop were missing. Call before any other thread runs.
void net_as_winsock_of_98();

// One argument quoted for a command line the way the C run-time's parser
// reads it back.
std::string quote_arg(const std::string& arg);

} // namespace win32
