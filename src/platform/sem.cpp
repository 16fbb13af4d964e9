// The rooms' lock type and the process-wide events. Each named event lives
// in a fixed slot; a closed slot answers -1 and does nothing, so threads
// still running while the process ends neither block nor fail.
#include "platform/sem.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

void report_to_stderr(const char* text)
{
    std::fprintf(stderr, "%s\n", text);
    std::exit(1);
}

std::atomic<sem_fatal_fn> fatal_report{report_to_stderr};

void fatal(const char* text)
{
    fatal_report.load()(text);
}

// The system objects are created once per slot and never destroyed: a thread
// that read the slot just before it was closed may still be inside a lock or
// a wait, and a re-created slot simply reuses its object. Only the "exists"
// flag is switched by create and close.
template <class T>
struct slot {
    std::atomic<T*> obj{nullptr};
    std::atomic<bool> exists{false};

    // The object while the slot is open, else nullptr.
    T* live() const
    {
        T* o = obj.load();
        return o && exists.load() ? o : nullptr;
    }
    // Makes sure the slot has its object; false (after the fatal line) when
    // the system cannot make one.
    bool fill(T* (*create)(), void (*destroy)(T*), const char* failure)
    {
        if (obj.load()) return true;
        T* made = create();
        if (!made) {
            fatal(failure);
            return false;
        }
        T* expected = nullptr;
        if (!obj.compare_exchange_strong(expected, made)) destroy(made);
        return true;
    }
};

slot<os_event> g_events[SEM_EVENT_COUNT];

bool valid(sem_event e) { return e >= 0 && e < SEM_EVENT_COUNT; }

} // namespace

void event_create(sem_event e)
{
    if (!valid(e)) return;
    slot<os_event>& s = g_events[e];
    if (!s.fill(os_event_create, os_event_destroy, "Unable to create Event object")) return;
    os_event_wait(s.obj.load(), 0); // a new event starts clear
    s.exists.store(true);
}

int event_post(sem_event e)
{
    if (!valid(e)) return -1;
    os_event* ev = g_events[e].live();
    if (!ev) return -1;
    os_event_post(ev);
    return 0;
}

int event_wait(sem_event e, int seconds)
{
    if (!valid(e)) return -1;
    os_event* ev = g_events[e].live();
    if (!ev) return -1;
    int64_t ms = seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000;
    return os_event_wait(ev, ms) ? 0 : -1;
}

void event_close(sem_event e)
{
    if (!valid(e))
        return;
    slot<os_event>& s = g_events[e];
    s.exists.store(false);
    // Wake anyone still waiting so that they see the close instead of
    // sleeping out their time-out.
    if (os_event* ev = s.obj.load())
        os_event_post(ev);
}

void room_lock::lock()
{
    if (broken_.load()) return;
    os_mutex* m = m_.load();
    if (!m) {
        os_mutex* made = os_mutex_create();
        if (!made) {
            broken_.store(true);
            fatal("Unable to create Mutex object");
            return;
        }
        if (m_.compare_exchange_strong(m, made)) m = made;
        else os_mutex_destroy(made); // another thread was first; m holds its object
    }
    if (!os_mutex_lock(m)) {
        int code = os_errno();
        broken_.store(true);
        char text[64];
        std::snprintf(text, sizeof text, "Sem.c: WaitForSingleObject failed. Error code : %lx",
                      static_cast<unsigned long>(code));
        fatal(text);
    }
}

void room_lock::unlock()
{
    // An unlock by a thread that does not hold it is ignored by the mutex.
    if (os_mutex* m = m_.load()) os_mutex_unlock(m);
}

void sem_set_fatal(sem_fatal_fn fn)
{
    fatal_report.store(fn ? fn : report_to_stderr);
}
