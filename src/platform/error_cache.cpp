// The error-text cache shared by the backends.
#include "platform/error_cache.h"

#include <atomic>
#include <cstdlib>

#include "platform/thread.h"

namespace {

// One cached text, filled in before it is published and left unchanged afterwards, so that a
// returned text pointer stays valid.
struct error_entry {
    int code;
    char* text;
    error_entry* next;
};

// Entries are only ever pushed at the head and never removed before exit,
// so a reader may walk the list without the lock.
std::atomic<error_entry*> g_errors{nullptr};
std::atomic<os_mutex*> g_errors_lock{nullptr};

os_mutex* errors_lock()
{
    os_mutex* m = g_errors_lock.load();
    if (m)
        return m;
    os_mutex* fresh = os_mutex_create();
    if (!fresh)
        return nullptr;
    // Two threads may both have made a mutex. The exchange that fails loads the winner's into m,
    // so the loser destroys its own and both lock the same one.
    if (!g_errors_lock.compare_exchange_strong(m, fresh)) {
        os_mutex_destroy(fresh);
        return m;
    }
    return fresh;
}

const char* find_error(error_entry* from, error_entry* stop, int code)
{
    for (error_entry* e = from; e && e != stop; e = e->next)
        if (e->code == code)
            return e->text;
    return nullptr;
}

} // namespace

const char* cached_error_text(int code, char* (*make)(int code))
{
    error_entry* seen = g_errors.load(std::memory_order_acquire);
    if (const char* t = find_error(seen, nullptr, code))
        return t;
    os_mutex* m = errors_lock();
    if (!m || !os_mutex_lock(m))
        return "";
    error_entry* head = g_errors.load(std::memory_order_acquire);
    // Another thread may have added the code between the first walk and the lock. The walk stops
    // at seen because everything from there on was already searched.
    if (const char* t = find_error(head, seen, code)) {
        os_mutex_unlock(m);
        return t;
    }
    char* text = make(code);
    error_entry* e = text ? static_cast<error_entry*>(std::malloc(sizeof(error_entry))) : nullptr;
    if (!e) {
        std::free(text);
        os_mutex_unlock(m);
        return "Unknown error";
    }
    e->code = code;
    e->text = text;
    e->next = head;
    // Release order pairs with the acquire loads: a reader that sees e also sees its fields.
    g_errors.store(e, std::memory_order_release);
    os_mutex_unlock(m);
    return text;
}
