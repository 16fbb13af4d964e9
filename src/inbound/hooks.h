// Where the inbound store calls the script hooks. The hook engine stands
// above the store and registers its procedure when it starts; without one
// the store does what it does without a script.
#pragma once
#include <cstddef>
#include <cstdint>

struct config;
struct ftn_addr;
struct session_state;

// The after-receive hook for a complete file whose data is in data_path and
// that is about to be moved to final_path (final_size bytes; the hook may
// change it). Nonzero drops the file.
using inbound_after_recv_fn = int (*)(session_state* s, const char* name, int64_t size,
                                      int64_t time, const char* data_path, char* final_path,
                                      size_t final_size);
// Registers the after-receive hook; nullptr for none.
void inbound_set_after_recv(inbound_after_recv_fn fn);

// The store's call of the after-receive hook: nonzero drops the file, and
// final_path is then emptied.
int inbound_call_after_recv(const session_state* session, const char* name, int64_t size,
                            int64_t time, const ftn_addr* addrs, int count,
                            const char* data_path, char* final_path, size_t final_size,
                            config* cfg);
