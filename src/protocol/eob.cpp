// The remote's end-of-batch message: it settles the receiving side of the
// batch so that the driver's batch-end test can see it.
#include "protocol/eob.h"
#include "platform/fs.h"

#include <cstdio>

#include "log/log.h"
#include "protocol/recv.h"
#include "util/str.h"

int handle_M_EOB(session_state* s, char*, int, config* cfg)
{
    s->eob_received = true;
    s->hs.freq_claims = 0;
    file_info& f = s->in.recv_file;
    if (f.stream) {
        // The partial stays as it is, even a packet: the remote may resume.
        // One that holds no data would only be left behind.
        bool empty = os_ftell(f.stream) == 0;
        std::fclose(f.stream);
        Log(1, "receiving of %s interrupted", str_printable(f.wire_name.c_str()).c_str());
        if (empty) drop_empty_partial(s, cfg);
        f = file_info{};
    }
    if (s->hs.opt.remote_nd && !s->in.pending_rename.wire_name.empty()) {
        int ok = finish_received(s, &s->in.pending_rename, cfg);
        s->in.pending_rename = file_info{};
        if (!ok) return 0;
    }
    return 1;
}
