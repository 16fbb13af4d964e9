// Threads with a private copy of their start argument.
#include "util/thread.h"

#include <cstring>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "util/mem.h"

constexpr size_t THREAD_STACK = 256 * 1024;

namespace {

// Carries the start data across threads: thread_start allocates and fills it, thread_trampoline
// frees it.
struct thread_block {
    void (*fn)(void*);
    void* arg;   // the thread's own copy, or the caller's pointer when size is 0
    bool owned;
};

void thread_trampoline(void* p)
{
    thread_block* b = static_cast<thread_block*>(p);
    // The fields are copied out so that the block can go before fn runs, which may take as long as
    // the program.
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
    // A null copy is a failure only when a copy was asked for.
    if (!b || (size && !copy)) {
        Log(1, "malloc failed");
        mem_free(b);
        mem_free(copy);
        return -1;
    }
    if (size)
        std::memcpy(copy, arg, size);
    // The block must be complete before the thread is created, because the new thread may read it
    // at once.
    b->fn = fn;
    b->arg = size ? copy : const_cast<void*>(arg);
    b->owned = size != 0;
    int64_t id = os_thread_create(thread_trampoline, b, THREAD_STACK);
    // No thread took the blocks over, so they are freed here; after a successful start they belong
    // to the new thread.
    if (id < 0) {
        Log(1, "_beginthread: %s", error_text(os_errno()));
        mem_free(b);
        mem_free(copy);
        return -1;
    }
    return static_cast<int>(id);
}
