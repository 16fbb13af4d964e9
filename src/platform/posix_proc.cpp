// POSIX command runner: fork and exec of /bin/sh -c, waited for or started
// detached by a double fork into a new session.
#include "platform/proc.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Everything below up to exec runs in a child of a threaded process: only
// async-signal-safe calls.

void close_from(int lowest)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = lowest; fd < max; fd++)
        close(fd);
}

void redirect_null(int fd, int flags)
{
    int n = open("/dev/null", flags);
    if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
    }
}

// Sets the child up and runs the shell; reports a failed exec as its errno
// on report_fd (close-on-exec, so a successful exec just closes it).
[[noreturn]] void exec_shell(const char* command, int report_fd, bool null_stdin, bool null_out)
{
    // The daemon blocks its console signals for its signal thread and
    // ignores SIGPIPE; a started program gets the ordinary behaviour.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);

    if (null_stdin)
        redirect_null(0, O_RDONLY);
    if (null_out) {
        redirect_null(1, O_WRONLY);
        redirect_null(2, O_WRONLY);
    }
    // Keep the report pipe above the standard streams while closing the rest.
    if (report_fd < 3) {
        int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        report_fd = moved;
    }
    if (report_fd >= 0) {
        if (report_fd != 3) {
            dup3(report_fd, 3, O_CLOEXEC);
            report_fd = 3;
        }
    }
    close_from(report_fd >= 0 ? 4 : 3);

    const char* argv[] = {"sh", "-c", command, nullptr};
    execve("/bin/sh", const_cast<char* const*>(argv), environ);
    int err = errno;
    if (report_fd >= 0) {
        ssize_t w = write(report_fd, &err, sizeof err);
        (void)w;
    }
    _exit(127);
}

// The child's exec error, or 0 once the pipe closes without one.
int read_report(int fd)
{
    int err = 0;
    ssize_t r;
    do
        r = read(fd, &err, sizeof err);
    while (r < 0 && errno == EINTR);
    close(fd);
    return r == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int wait_child(pid_t pid, int* status)
{
    pid_t r;
    do
        r = waitpid(pid, status, 0);
    while (r < 0 && errno == EINTR);
    return r == pid;
}

} // namespace

// Forks with a close-on-exec pipe on which the child reports a failed
// start (its errno); -1 with errno set when either cannot be made.
static pid_t fork_reporting(int report[2])
{
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        errno = err;
    }
    return pid;
}

int os_run_shell(const char* command, int* exit_code)
{
    int report[2];
    pid_t pid = fork_reporting(report);
    if (pid < 0)
        return OS_RUN_CREATE_FAILED;
    if (pid == 0) {
        close(report[0]);
        exec_shell(command, report[1], false, false);
    }
    close(report[1]);
    int exec_err = read_report(report[0]);
    int status = 0;
    if (!wait_child(pid, &status))
        return OS_RUN_WAIT_FAILED;
    if (exec_err) {
        errno = exec_err;
        return OS_RUN_CREATE_FAILED;
    }
    if (WIFEXITED(status)) {
        *exit_code = WEXITSTATUS(status);
        return OS_RUN_OK;
    }
    if (WIFSIGNALED(status)) {
        *exit_code = 128 + WTERMSIG(status);
        return OS_RUN_OK;
    }
    return OS_RUN_NO_EXIT_CODE;
}

int os_start_detached(const char* command, int hidden, const char* /*title*/)
{
    int report[2];
    pid_t pid = fork_reporting(report);
    if (pid < 0)
        return 0;
    if (pid == 0) {
        // The middle child only founds the new session and leaves at once:
        // the program itself becomes an orphan that init reaps.
        close(report[0]);
        if (setsid() < 0) {
            int err = errno;
            ssize_t w = write(report[1], &err, sizeof err);
            (void)w;
            _exit(1);
        }
        pid_t grandchild = fork();
        if (grandchild < 0) {
            int err = errno;
            ssize_t w = write(report[1], &err, sizeof err);
            (void)w;
            _exit(1);
        }
        if (grandchild == 0)
            exec_shell(command, report[1], true, hidden != 0);
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    bool reaped = wait_child(pid, &status);
    // EOF comes when the program has been exec'd (or failed to be).
    int err = read_report(report[0]);
    if (err) {
        errno = err;
        return 0;
    }
    if (!reaped)
        return 0;
    return 1;
}
