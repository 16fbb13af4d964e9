// The per-thread mark of the session and client manager threads.
#include "net/thread_kind.h"

namespace {
thread_local net_thread kind_here = net_thread::other;
}

void net_thread_mark(net_thread kind) { kind_here = kind; }

net_thread net_thread_kind() { return kind_here; }
