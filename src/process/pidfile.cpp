// The pid file of the running daemon, which is also what keeps a second
// daemon off the same configuration. A file naming a live process belongs
// to that daemon and is left alone; one left by a run that is gone is
// replaced, since the exclusive create would fail on it.
#include "process/pidfile.h"

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

int pid_file_write(const char* path, int* running_pid) {
    if (running_pid) *running_pid = 0;
    // A second try only when another start created the file between our
    // look and our create: that one is then looked at like any other.
    for (int attempt = 0; attempt < 2; attempt++) {
        int pid = pid_file_read(path);
        if (pid > 0 && pid != os_getpid() && os_process_exists(pid)) {
            if (running_pid) *running_pid = pid;
            return -1;
        }
        if (os_unlink(path)) {
            Log(1, "unexpected pid_file: %s: unlinked", path);
        } else {
            int e = os_errno();
            Log(e == OS_ENOENT ? 8 : 1, "unlink_pid_file: %s: %s", path, error_text(e));
        }
        if (create_pid_file(path, 1)) return 1;
        os_stat_info st;
        if (!os_stat(path, &st) || !st.is_file) break;
    }
    return 0;
}
