// POSIX threads, mutexes, auto-reset events and the signal thread that turns
// console signals into the handler codes the process control expects.
#include "platform/thread.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <new>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

struct os_mutex {
    pthread_mutex_t m;
    std::atomic<uint32_t> owner{0}; // kernel id of the holder, 0 when free
    int depth = 0;                  // written by the holder only
};

namespace {
thread_local uint32_t t_tid = 0;
uint32_t self_tid()
{
    if (!t_tid)
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
}
} // namespace

// Recursive, like the system mutexes the program was designed around: a
// thread that already holds a lock may take it again, and only the holder
// can release it, which keeps a stray unlock harmless.
os_mutex* os_mutex_create()
{
    os_mutex* m = new (std::nothrow) os_mutex;
    if (!m)
        return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        delete m;
        return nullptr;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(&m->m, &attr);
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        errno = rc;
        return nullptr;
    }
    return m;
}

int os_mutex_lock(os_mutex* m)
{
    if (!m)
        return 0;
    int rc = pthread_mutex_lock(&m->m);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    if (m->depth++ == 0)
        m->owner.store(self_tid(), std::memory_order_relaxed);
    return 1;
}

// Only the holder releases; any other caller is ignored.
void os_mutex_unlock(os_mutex* m)
{
    if (!m || m->owner.load(std::memory_order_relaxed) != self_tid())
        return;
    if (--m->depth == 0)
        m->owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&m->m);
}

void os_mutex_destroy(os_mutex* m)
{
    if (!m)
        return;
    pthread_mutex_destroy(&m->m);
    delete m;
}

struct os_event {
    pthread_mutex_t m;
    pthread_cond_t c;
    bool set;
};

os_event* os_event_create()
{
    os_event* e = new (std::nothrow) os_event;
    if (!e)
        return nullptr;
    e->set = false;
    int rc = pthread_mutex_init(&e->m, nullptr);
    if (rc != 0) {
        delete e;
        errno = rc;
        return nullptr;
    }
    // Time-outs are measured on the monotonic clock so that a clock step
    // does not stretch or cut a wait.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    rc = pthread_cond_init(&e->c, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0) {
        pthread_mutex_destroy(&e->m);
        delete e;
        errno = rc;
        return nullptr;
    }
    return e;
}

void os_event_post(os_event* e)
{
    if (!e)
        return;
    pthread_mutex_lock(&e->m);
    e->set = true;
    pthread_cond_signal(&e->c);
    pthread_mutex_unlock(&e->m);
}

// A negative time-out waits without limit.
int os_event_wait(os_event* e, int64_t ms)
{
    if (!e)
        return 0;
    pthread_mutex_lock(&e->m);
    if (ms < 0) {
        while (!e->set)
            pthread_cond_wait(&e->c, &e->m);
    } else if (!e->set && ms > 0) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += (ms % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
        while (!e->set) {
            if (pthread_cond_timedwait(&e->c, &e->m, &deadline) == ETIMEDOUT)
                break;
        }
    }
    int got = e->set ? 1 : 0;
    e->set = false; // auto-reset: the waiter that sees the post consumes it
    pthread_mutex_unlock(&e->m);
    return got;
}

void os_event_destroy(os_event* e)
{
    if (!e)
        return;
    pthread_cond_destroy(&e->c);
    pthread_mutex_destroy(&e->m);
    delete e;
}

uint32_t os_thread_id() { return self_tid(); }

namespace {

// The creator waits until the new thread has reported its kernel id, so the
// number returned is the one that the thread's log lines carry.
struct thread_boot {
    void (*fn)(void*);
    void* arg;
    pthread_mutex_t m;
    pthread_cond_t c;
    int64_t tid;
};

void* thread_entry(void* p)
{
    thread_boot* b = static_cast<thread_boot*>(p);
    void (*fn)(void*) = b->fn;
    void* arg = b->arg;
    pthread_mutex_lock(&b->m);
    b->tid = os_thread_id();
    pthread_cond_signal(&b->c);
    pthread_mutex_unlock(&b->m);
    // b belongs to the creator's stack and is gone from here on.
    fn(arg);
    return nullptr;
}

} // namespace

int64_t os_thread_create(void (*fn)(void*), void* arg, size_t stack_size)
{
    thread_boot b;
    b.fn = fn;
    b.arg = arg;
    b.tid = -1;
    pthread_mutex_init(&b.m, nullptr);
    pthread_cond_init(&b.c, nullptr);

    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (stack_size) {
            if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN))
                stack_size = PTHREAD_STACK_MIN;
            pthread_attr_setstacksize(&attr, stack_size);
        }
        pthread_t t;
        rc = pthread_create(&t, &attr, thread_entry, &b);
        pthread_attr_destroy(&attr);
    }
    int64_t result = -1;
    if (rc == 0) {
        pthread_mutex_lock(&b.m);
        while (b.tid < 0)
            pthread_cond_wait(&b.c, &b.m);
        result = b.tid;
        pthread_mutex_unlock(&b.m);
    } else {
        errno = rc;
    }
    pthread_cond_destroy(&b.c);
    pthread_mutex_destroy(&b.m);
    return result;
}

namespace {

std::atomic<void (*)(unsigned long)> g_signal_handler{nullptr};
sigset_t g_signal_set;

void* signal_thread(void*)
{
    for (;;) {
        int sig = 0;
        if (sigwait(&g_signal_set, &sig) != 0)
            continue;
        unsigned long code;
        switch (sig) {
        case SIGINT: code = 0; break;
        case SIGQUIT: code = 1; break;
        // Daemons on this platform reload on a hang-up, they do not end.
        case SIGHUP: code = OS_SIGNAL_RELOAD; break;
        case SIGTERM: code = 6; break;
        default: continue;
        }
        if (auto h = g_signal_handler.load())
            h(code);
    }
    return nullptr;
}

} // namespace

int os_signals_install(void (*handler)(unsigned long code))
{
    static std::atomic<bool> running{false};
    g_signal_handler = handler;
    if (running.load())
        return 1; // the thread is there; only the handler changes
    // A peer that drops the connection must give an error on send, not kill
    // the process.
    signal(SIGPIPE, SIG_IGN);

    sigemptyset(&g_signal_set);
    sigaddset(&g_signal_set, SIGINT);
    sigaddset(&g_signal_set, SIGQUIT);
    sigaddset(&g_signal_set, SIGHUP);
    sigaddset(&g_signal_set, SIGTERM);
    // Blocked here, before other threads exist, so every later thread
    // inherits the mask and only the signal thread ever receives them.
    int rc = pthread_sigmask(SIG_BLOCK, &g_signal_set, nullptr);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    rc = pthread_create(&t, &attr, signal_thread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return 0;
    }
    running.store(true);
    return 1;
}

namespace {

struct saved_disposition {
    bool valid;
    struct sigaction act;
};
saved_disposition g_dispositions[NSIG];
std::atomic<bool> g_dispositions_saved{false};

bool same_disposition(const struct sigaction& a, const struct sigaction& b)
{
    if (a.sa_flags != b.sa_flags)
        return false;
    if (a.sa_flags & SA_SIGINFO)
        return a.sa_sigaction == b.sa_sigaction;
    return a.sa_handler == b.sa_handler;
}

} // namespace

void os_signal_dispositions_save()
{
    for (int sig = 1; sig < NSIG; sig++) {
        g_dispositions[sig].valid =
            sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &g_dispositions[sig].act) == 0;
    }
    g_dispositions_saved = true;
}

void os_signal_dispositions_restore()
{
    if (!g_dispositions_saved.load())
        return;
    for (int sig = 1; sig < NSIG; sig++) {
        if (!g_dispositions[sig].valid)
            continue;
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && !same_disposition(now, g_dispositions[sig].act))
            sigaction(sig, &g_dispositions[sig].act, nullptr);
    }
    os_signals_reblock();
}

void os_signals_reblock()
{
    if (g_signal_handler.load())
        pthread_sigmask(SIG_BLOCK, &g_signal_set, nullptr);
}
