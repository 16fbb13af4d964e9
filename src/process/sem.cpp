// The process-wide locks and events and the thread-start helper. Each named
// object lives in a fixed slot; a closed slot answers -1 and does nothing, so
// threads still logging while the process ends neither block nor fail.
#include "process/sem.h"

#include <atomic>
#include <cstring>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "util/mem.h"

namespace {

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
            Log(0, "%s", failure);
            return false;
        }
        T* expected = nullptr;
        if (!obj.compare_exchange_strong(expected, made)) destroy(made);
        return true;
    }
};

slot<os_mutex> g_locks[SEM_LOCK_COUNT];
slot<os_event> g_events[SEM_EVENT_COUNT];

constexpr size_t THREAD_STACK = 256 * 1024;

bool valid(sem_lock l) { return l >= 0 && l < SEM_LOCK_COUNT; }
bool valid(sem_event e) { return e >= 0 && e < SEM_EVENT_COUNT; }

} // namespace

void lock_create(sem_lock l)
{
    if (!valid(l)) return;
    slot<os_mutex>& s = g_locks[l];
    if (s.fill(os_mutex_create, os_mutex_destroy, "Unable to create Mutex object"))
        s.exists.store(true);
}

int lock(sem_lock l)
{
    if (!valid(l)) return -1;
    slot<os_mutex>& s = g_locks[l];
    os_mutex* m = s.live();
    if (!m) return -1;
    if (!os_mutex_lock(m)) {
        int code = os_errno();
        // Closed before logging: the fatal line must not wait on this lock
        // again (it may be the logger's own).
        s.exists.store(false);
        Log(0, "Sem.c: WaitForSingleObject failed. Error code : %lx",
            static_cast<unsigned long>(code));
        return -1;
    }
    return 0;
}

int unlock(sem_lock l)
{
    if (!valid(l))
        return -1;
    slot<os_mutex>& s = g_locks[l];
    os_mutex* m = s.obj.load();
    if (!m)
        return -1;
    if (!s.exists.load()) {
        // The object is gone for everyone; a holder from before the close
        // still lets go of it (only the owner can), so that a later
        // re-creation of the slot does not inherit a held lock.
        os_mutex_unlock(m);
        return -1;
    }
    os_mutex_unlock(m);
    return 0;
}

void object_close(sem_lock l)
{
    if (valid(l))
        g_locks[l].exists.store(false);
}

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

namespace {

struct thread_block {
    void (*fn)(void*);
    void* arg;   // the thread's own copy, or the caller's pointer when size is 0
    bool owned;
};

void thread_trampoline(void* p)
{
    thread_block* b = static_cast<thread_block*>(p);
    void (*fn)(void*) = b->fn;
    void* arg = b->arg;
    bool owned = b->owned;
    mem_free(b);
    fn(arg);
    if (owned)
        mem_free(arg);
}

} // namespace

int thread_start(void (*fn)(void*), const void* arg, size_t size)
{
    thread_block* b = static_cast<thread_block*>(mem_alloc(sizeof(thread_block)));
    void* copy = size ? mem_alloc(size) : nullptr;
    if (!b || (size && !copy)) {
        Log(1, "malloc failed");
        mem_free(b);
        mem_free(copy);
        return -1;
    }
    if (size)
        std::memcpy(copy, arg, size);
    b->fn = fn;
    b->arg = size ? copy : const_cast<void*>(arg);
    b->owned = size != 0;
    int64_t id = os_thread_create(thread_trampoline, b, THREAD_STACK);
    if (id < 0) {
        Log(1, "_beginthread: %s", error_text(os_errno()));
        mem_free(b);
        mem_free(copy);
        return -1;
    }
    return static_cast<int>(id);
}
