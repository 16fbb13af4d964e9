// Threads, mutexes, auto-reset events and console-signal delivery.
#pragma once
#include <cstddef>
#include <cstdint>

struct os_mutex;
// Recursive: the holder may lock again (and unlocks as often); an unlock by
// a thread that does not hold the mutex is ignored.
os_mutex* os_mutex_create();            // nullptr on failure
int os_mutex_lock(os_mutex* m);         // 1 ok, 0 failed
void os_mutex_unlock(os_mutex* m);
void os_mutex_destroy(os_mutex* m);

// Auto-reset event: a post wakes one waiter (or the next wait), then clears.
struct os_event;
os_event* os_event_create();            // initially clear; nullptr on failure
void os_event_post(os_event* e);
int os_event_wait(os_event* e, int64_t ms); // 1 set, 0 timed out; ms < 0 waits without limit
void os_event_destroy(os_event* e);

// Starts a detached thread with the given stack size; returns a thread
// number >= 0 (on POSIX the new thread's kernel id, the one os_thread_id()
// gives inside it), or -1 with os_errno() set.
int64_t os_thread_create(void (*fn)(void*), void* arg, size_t stack_size);
uint32_t os_thread_id();                // kernel id of the calling thread

// Console break events arrive on a dedicated thread that calls handler with
// the console codes: 0 interrupt, 1 quit, 6 terminate; a request to reload
// the configuration (SIGHUP on POSIX) comes as OS_SIGNAL_RELOAD.
// Must be called before any other thread starts. 1 ok, 0 failed.
enum { OS_SIGNAL_RELOAD = 0x100 };
int os_signals_install(void (*handler)(unsigned long code));

// An embedded runtime may change the signal dispositions of the whole
// process (a script assigning a signal handler). The dispositions are saved
// once, before the runtime starts; the restore puts back each one that
// differs and blocks the console signals again in the calling thread.
void os_signal_dispositions_save();
void os_signal_dispositions_restore();
// Only the blocking of the console signals in the calling thread (cheap).
void os_signals_reblock();
