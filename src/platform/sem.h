// The lock type every room makes its own locks of, and the process-wide
// events. Waiting on or posting an event that does not exist (not yet
// created, or closed by the exit function) is a no-op returning -1, so late
// threads neither block nor fail.
#pragma once
#include <atomic>
#include <cstddef>

enum sem_event { thread_end_event, wake_event, SEM_EVENT_COUNT };

void event_create(sem_event e); // fatal "Unable to create Event object" on failure
int event_post(sem_event e);    // 0, or -1 when missing
int event_wait(sem_event e, int seconds); // 0 when set, -1 on time-out or missing
void event_close(sem_event e);

// Where a failure of a lock or event object goes: a fatal line, after which the
// process ends. Until the log registers itself the line goes to stderr and
// the process exits with 1; nullptr restores that.
using sem_fatal_fn = void (*)(const char* text);
void sem_set_fatal(sem_fatal_fn fn);

// A lock that one room owns for its own state, defined at namespace scope
// in the room's source (constant-initialised, so usable from the first
// line of the program). Made on first use and never destroyed: a thread
// still running while the process ends never finds it gone. Recursive.
// A failure goes to the fatal report; the lock then stops locking, so
// that the fatal line can still be written.
class room_lock {
public:
    constexpr room_lock() = default;
    room_lock(const room_lock&) = delete;
    room_lock& operator=(const room_lock&) = delete;
    void lock();
    void unlock();

private:
    std::atomic<struct os_mutex*> m_{nullptr};
    std::atomic<bool> broken_{false};
};

struct room_guard {
    explicit room_guard(room_lock& l) : l_(l) { l_.lock(); }
    ~room_guard() { l_.unlock(); }
    room_guard(const room_guard&) = delete;
    room_guard& operator=(const room_guard&) = delete;
private:
    room_lock& l_;
};
