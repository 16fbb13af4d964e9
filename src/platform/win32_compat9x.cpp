// Run-time shims of the 32-bit build for the Windows 9x family. The C and
// C++ run-times linked into the programs (the mingw-w64 start-up code,
// libgcc's thread and unwinder support, the locale helpers) call a few
// Unicode entry points that Windows 98 does not implement. Each is given
// here under its import name, so that the linker takes this definition
// instead of a DLL import: on Windows NT the call goes to the system's own
// function, found at run time; on Windows 9x to its ANSI twin.
//
// Linked into the programs as an object of its own (not from the platform
// library), so that it is there before the run-time's archives are read.
// The import check (tests/wine/check_imports) proves the imports are gone.
#include <windows.h>

namespace {

bool on_nt() { return (GetVersion() & 0x80000000u) == 0; }

FARPROC kernel32_proc(const char* name)
{
    HMODULE k = GetModuleHandleA("KERNEL32.DLL");
    return k ? GetProcAddress(k, name) : nullptr;
}

// A wide name in the ANSI code page; false when it does not fit.
bool narrow(LPCWSTR w, char* out, int size)
{
    return WideCharToMultiByte(CP_ACP, 0, w, -1, out, size, nullptr, nullptr) > 0;
}

using get_module_handle_w = HMODULE(WINAPI*)(LPCWSTR);
using load_library_w = HMODULE(WINAPI*)(LPCWSTR);
using create_semaphore_w = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);

HMODULE WINAPI compat_GetModuleHandleW(LPCWSTR name)
{
    if (on_nt())
        if (auto f = reinterpret_cast<get_module_handle_w>(
                reinterpret_cast<void*>(kernel32_proc("GetModuleHandleW"))))
            return f(name);
    if (!name)
        return GetModuleHandleA(nullptr);
    char a[MAX_PATH];
    if (!narrow(name, a, sizeof a)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return GetModuleHandleA(a);
}

HMODULE WINAPI compat_LoadLibraryW(LPCWSTR name)
{
    if (on_nt())
        if (auto f = reinterpret_cast<load_library_w>(
                reinterpret_cast<void*>(kernel32_proc("LoadLibraryW"))))
            return f(name);
    char a[MAX_PATH];
    if (!name || !narrow(name, a, sizeof a)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return LoadLibraryA(a);
}

HANDLE WINAPI compat_CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                      LPCWSTR name)
{
    if (on_nt())
        if (auto f = reinterpret_cast<create_semaphore_w>(
                reinterpret_cast<void*>(kernel32_proc("CreateSemaphoreW"))))
            return f(sa, initial, maximum, name);
    if (!name)
        return CreateSemaphoreA(sa, initial, maximum, nullptr);
    char a[MAX_PATH];
    if (!narrow(name, a, sizeof a)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    return CreateSemaphoreA(sa, initial, maximum, a);
}

} // namespace

// The import slots the run-time's objects call through.
extern "C" {
extern void* const compat_imp_GetModuleHandleW __asm__("__imp__GetModuleHandleW@4");
extern void* const compat_imp_LoadLibraryW __asm__("__imp__LoadLibraryW@4");
extern void* const compat_imp_CreateSemaphoreW __asm__("__imp__CreateSemaphoreW@16");
void* const compat_imp_GetModuleHandleW = reinterpret_cast<void*>(&compat_GetModuleHandleW);
void* const compat_imp_LoadLibraryW = reinterpret_cast<void*>(&compat_LoadLibraryW);
void* const compat_imp_CreateSemaphoreW = reinterpret_cast<void*>(&compat_CreateSemaphoreW);
}
