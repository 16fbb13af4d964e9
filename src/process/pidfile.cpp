// The pid file of the running daemon, which is also what keeps a second
// daemon off the same configuration. A file naming a live process belongs
// to that daemon and is left alone; one left by a run that is gone is
// replaced, since the exclusive create would fail on it.
#include "process/pidfile.h"

#include <cctype>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

int pid_file_read(const char* path) {
    os_file f = os_open(path, OS_O_RDONLY);
    if (f == OS_BAD_FILE) return 0;
    // A pid is a few digits and a line end; anything longer is not ours.
    char buf[24];
    int64_t n = os_read(f, buf, sizeof buf);
    os_close(f);
    if (n <= 0 || n >= (int64_t)sizeof buf) return 0;
    int64_t pid = 0;
    int64_t i = 0;
    for (; i < n && std::isdigit((unsigned char)buf[i]); i++) {
        pid = pid * 10 + (buf[i] - '0');
        if (pid > 0x7fffffff) return 0;
    }
    if (i == 0) return 0;
    for (; i < n; i++)
        if (!std::isspace((unsigned char)buf[i])) return 0;
    return (int)pid;
}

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
