// The inbound store's hook call places. Until the Perl engine is wired in
// here no script can act, which is the behaviour without a hook script:
// every file is stored at the destination the store chose.
#include "inbound/hooks.h"

int inbound_call_after_recv(const session_state*, const char*, int64_t, int64_t,
                            const ftn_addr*, int, const char*, char*, size_t, config*) {
    return 0;
}
