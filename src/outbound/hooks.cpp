// The outbound room's hook call places: the script's on_error.
#include "outbound/hooks.h"

#include <atomic>

namespace {

std::atomic<outbound_on_error_fn> on_error{nullptr};

} // namespace

void outbound_set_on_error(outbound_on_error_fn fn) { on_error.store(fn); }

void outbound_call_on_error(const ftn_addr* addr, const char* error, int where)
{
    if (outbound_on_error_fn fn = on_error.load()) fn(addr, error, where);
}
