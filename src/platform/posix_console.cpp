// The console stream of the process and its temporary redirection: while
// an embedded runtime's standard error is read back through a pipe, the
// log's console lines keep going to the real standard error.
#include "platform/fs.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The real standard error while descriptor 2 is the pipe, else -1.
std::atomic<int> g_saved_stderr{-1};

} // namespace

int os_stderr_to_pipe(os_file* read_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return 0;
    int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return 0;
    }
    g_saved_stderr = saved;
    if (dup2(fds[1], STDERR_FILENO) < 0) {
        int err = errno;
        g_saved_stderr = -1;
        close(saved);
        close(fds[0]);
        close(fds[1]);
        errno = err;
        return 0;
    }
    close(fds[1]);
    *read_end = fds[0];
    return 1;
}

void os_stderr_restore()
{
    int saved = g_saved_stderr.load();
    if (saved < 0)
        return;
    dup2(saved, STDERR_FILENO);
    g_saved_stderr = -1;
    close(saved);
}

void os_console_write(const char* text, size_t n)
{
    int fd = g_saved_stderr.load();
    if (fd < 0)
        fd = STDERR_FILENO;
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

bool os_console_is_terminal()
{
    static const bool tty = [] {
        int fd = g_saved_stderr.load();
        return isatty(fd < 0 ? STDERR_FILENO : fd) == 1;
    }();
    return tty;
}
