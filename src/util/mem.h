// Memory helpers that never return failure: exhaustion is fatal.
#pragma once
#include <cstddef>

void* mem_alloc(size_t size);          // new block filled with 0xEE
void* mem_realloc(void* block, size_t size);
char* mem_strdup(const char* text);
void mem_free(void* block);            // nullptr is ignored
// Installs a new-handler so that failed `new` ends the process the same way.
void mem_install_new_handler();
