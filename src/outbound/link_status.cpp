// The ND link status file (".stc" beside the address's outbound files):
// it names the file the remote confirmed but may not have stored yet, so
// that a broken session is completed next time without sending it again.
#include "outbound/flow.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"
#include "util/path.h"

int ND_set_status(const char* status, const ftn_addr* a, config* cfg)
{
    if (a->zone == -1) {
        Log(8, "ND_set_status: unknown address for '%s'", status);
        return 0;
    }
    char base[PATH_BUF];
    addr_outbound_base(base, a, cfg);
    // No outbound for the address: no status can be kept, and there is
    // none to remove.
    if (!base[0]) return status[0] ? 0 : 1;
    std::string path;
    if (!path_join(&path, {base, ".stc"})) return 0;

    if (status[0]) {
        Log(5, "Set link status for %u:%u/%u.%u to '%s'", (unsigned)a->zone, (unsigned)a->net,
            (unsigned)a->node, (unsigned)a->point, status);
        FILE* f = fopen_own_file(path.c_str(), "wb");
        if (!f) {
            Log(1, "Can't write to %s: %s", path.c_str(), error_text(os_errno()));
            return 0;
        }
        size_t n = std::strlen(status);
        bool ok = std::fwrite(status, 1, n, f) == n;
        if (std::fclose(f) != 0) ok = false;
        return ok ? 1 : 0;
    }
    if (os_unlink(path.c_str())) {
        Log(5, "Clean link status for %u:%u/%u.%u", (unsigned)a->zone, (unsigned)a->net,
            (unsigned)a->node, (unsigned)a->point);
        return 1;
    }
    int err = os_errno();
    if (err == OS_ENOENT) return 1;
    Log(1, "Can't unlink %s: %s!\n", path.c_str(), error_text(err));
    return 0;
}
