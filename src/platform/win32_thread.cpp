// Win32 threads (_beginthreadex with a stack size), recursive mutexes,
// auto-reset events and the console control handler.
#include "platform/thread.h"

#include <process.h>

#include <atomic>
#include <new>

#include "platform/win32_util.h"

struct os_mutex {
    CRITICAL_SECTION cs;
    std::atomic<DWORD> owner{0}; // thread id of the holder, 0 when free
    int depth = 0;               // written by the holder only
};

// Recursive like the critical section under it; only the holder can
// release it, which keeps a stray unlock harmless.
os_mutex* os_mutex_create()
{
    os_mutex* m = new (std::nothrow) os_mutex;
    if (!m) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitializeCriticalSection(&m->cs);
    return m;
}

int os_mutex_lock(os_mutex* m)
{
    if (!m)
        return 0;
    EnterCriticalSection(&m->cs);
    if (m->depth++ == 0)
        m->owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    return 1;
}

void os_mutex_unlock(os_mutex* m)
{
    if (!m || m->owner.load(std::memory_order_relaxed) != GetCurrentThreadId())
        return;
    if (--m->depth == 0)
        m->owner.store(0, std::memory_order_relaxed);
    LeaveCriticalSection(&m->cs);
}

void os_mutex_destroy(os_mutex* m)
{
    if (!m)
        return;
    DeleteCriticalSection(&m->cs);
    delete m;
}

struct os_event {
    HANDLE h;
};

os_event* os_event_create()
{
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!h)
        return nullptr;
    os_event* e = new (std::nothrow) os_event;
    if (!e) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    e->h = h;
    return e;
}

void os_event_post(os_event* e)
{
    if (e)
        SetEvent(e->h);
}

int os_event_wait(os_event* e, int64_t ms)
{
    if (!e)
        return 0;
    DWORD wait;
    if (ms < 0)
        wait = INFINITE;
    else if (ms >= static_cast<int64_t>(INFINITE))
        wait = INFINITE - 1;
    else
        wait = static_cast<DWORD>(ms);
    return WaitForSingleObject(e->h, wait) == WAIT_OBJECT_0 ? 1 : 0;
}

void os_event_destroy(os_event* e)
{
    if (!e)
        return;
    CloseHandle(e->h);
    delete e;
}

uint32_t os_thread_id() { return static_cast<uint32_t>(GetCurrentThreadId()); }

namespace {

struct thread_boot {
    void (*fn)(void*);
    void* arg;
};

unsigned __stdcall thread_entry(void* p)
{
    thread_boot b = *static_cast<thread_boot*>(p);
    delete static_cast<thread_boot*>(p);
    b.fn(b.arg);
    return 0;
}

} // namespace

int64_t os_thread_create(void (*fn)(void*), void* arg, size_t stack_size)
{
    thread_boot* b = new (std::nothrow) thread_boot{fn, arg};
    if (!b) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    unsigned tid = 0;
    // The size is a reservation from Windows XP on; before (Windows 9x
    // among them) the flag is unknown and the size is what is committed.
    static const bool reserve = [] {
        DWORD v = GetVersion();
        return !(v & 0x80000000u) && MAKEWORD(HIBYTE(LOWORD(v)), LOBYTE(LOWORD(v))) >= 0x0501;
    }();
    uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry, b,
                                 stack_size && reserve ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &tid);
    if (h == 0) {
        DWORD err = _doserrno ? static_cast<DWORD>(_doserrno) : ERROR_NOT_ENOUGH_MEMORY;
        delete b;
        SetLastError(err);
        return -1;
    }
    // Detached: nobody joins the program's threads.
    CloseHandle(reinterpret_cast<HANDLE>(h));
    return static_cast<int64_t>(tid);
}

namespace {

std::atomic<void (*)(unsigned long)> g_signal_handler{nullptr};

// Runs on a thread of the system's own. The handler ends the process (a
// repeated event waits for that end inside it); an event it ignores is
// reported handled.
BOOL WINAPI console_handler(DWORD code)
{
    if (auto h = g_signal_handler.load())
        h(static_cast<unsigned long>(code));
    return TRUE;
}

} // namespace

int os_signals_install(void (*handler)(unsigned long code))
{
    static std::atomic<bool> installed{false};
    g_signal_handler = handler;
    if (installed.exchange(true))
        return 1;
    if (!SetConsoleCtrlHandler(console_handler, TRUE)) {
        installed = false;
        return 0;
    }
    return 1;
}

// Console control handlers are not changed by an embedded runtime on
// Windows, so there is nothing to save, restore or block again.
void os_signal_dispositions_save() {}
void os_signal_dispositions_restore() {}
void os_signals_reblock() {}
