// Writes the pid file at start-up. A file left by an earlier run is removed
// first: it names a process that is gone, and the exclusive create would
// fail on it.
#include "process/pidfile.h"

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

int pid_file_write(const char* path) {
    if (os_unlink(path)) {
        Log(1, "unexpected pid_file: %s: unlinked", path);
    } else {
        int e = os_errno();
        Log(e == OS_ENOENT ? 8 : 1, "unlink_pid_file: %s: %s", path, error_text(e));
    }
    return create_pid_file(path, 1);
}
