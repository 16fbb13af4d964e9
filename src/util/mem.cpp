// Memory helpers for the whole program: callers never see a failed
// allocation, because running out of memory ends the process with a fatal
// log line. New blocks are filled with 0xEE so that reads of uninitialised
// memory show up as a recognisable pattern rather than as stale data.
#include "util/mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "log/log.h"

void* mem_alloc(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) Log(0, "Not enough memory (failed to allocate %lu byte(s))", (unsigned long)size);
    memset(p, 0xEE, size);
    return p;
}

void* mem_realloc(void* block, size_t size) {
    void* p = realloc(block, size ? size : 1);
    if (!p)
        Log(0, "Not enough memory (failed to realloc %p to %lu byte(s))", block,
            (unsigned long)size);
    return p;
}

char* mem_strdup(const char* text) {
    size_t n = strlen(text) + 1;
    char* p = (char*)mem_alloc(n);
    memcpy(p, text, n);
    return p;
}

void mem_free(void* block) {
    if (block) free(block);
}

namespace {
// operator new does not tell its handler the size it wanted, so the fatal
// line carries 0 there.
void out_of_memory() {
    Log(0, "Not enough memory (failed to allocate %lu byte(s))", 0ul);
}
} // namespace

void mem_install_new_handler() { std::set_new_handler(out_of_memory); }
