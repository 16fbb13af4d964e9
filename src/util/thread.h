// The thread-start helper every long-lived thread of the program goes
// through.
#pragma once
#include <cstddef>

// Starts fn on a new thread with a 256 KiB stack. With size != 0 the block
// at arg is copied and the copy, owned by the new thread, is passed; it is
// freed with mem_free after fn returns, so fn must not free it. Returns the
// thread number >= 0 (its kernel thread id), or -1.
int thread_start(void (*fn)(void*), const void* arg, size_t size);
