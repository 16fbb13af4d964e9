// The inbound store's hook call places: the script's after_recv.
#include "inbound/hooks.h"

#include <atomic>

namespace {

std::atomic<inbound_after_recv_fn> after_recv{nullptr};

} // namespace

void inbound_set_after_recv(inbound_after_recv_fn fn) { after_recv.store(fn); }

int inbound_call_after_recv(const session_state* session, const char* name, int64_t size,
                            int64_t time, const ftn_addr*, int, const char* data_path,
                            char* final_path, size_t final_size, config*)
{
    inbound_after_recv_fn fn = after_recv.load();
    // The record is the calling session thread's own: the hook publishes
    // its variables into it and may replace its send queue.
    session_state* s = const_cast<session_state*>(session);
    if (!fn || !s) return 0;
    int rc = fn(s, name, size, time, data_path, final_path, final_size);
    // A dropped file is stored nowhere: the session must not take the path
    // it would have had for a file of its own (flags, requests, the
    // received list would then act on whatever lives there).
    if (rc) final_path[0] = '\0';
    return rc;
}
