// POSIX program start without a shell, signal delivery by console code and
// waiting with a time limit: what a supervisor of the daemon needs.
#include "platform/proc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Runs a program directly with execve and hands back its process id, which the signalling and
// waiting calls then take. os_spawn prepares everything before fork, then blocks on a
// close-on-exec pipe until exec succeeds or the child sends its errno. Ended children are
// collected by os_wait_process, so a pid is spent once that call returns 1. Failures leave their
// cause in errno.
extern char** environ;

namespace {

// True when env replaces the entry ("NAME=value") or drops it ("-NAME"). Requiring '=' right after
// the name keeps PATHEXT=x when env holds PATH=/bin.
bool env_removed(const char* entry, const std::vector<std::string>& env)
{
    for (const std::string& e : env) {
        if (e.empty()) continue;
        std::string name = e[0] == '-' ? e.substr(1) : e.substr(0, e.find('='));
        if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
            return true;
    }
    return false;
}

// Closes every descriptor from lowest up except keep: the child must not
// hold the parent's sockets open.
void close_from_except(int lowest, int keep)
{
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
#ifdef SYS_close_range
    if (keep < lowest) {
        if (syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0u, 0u) == 0) return;
    } else {
        // Closes the ranges on both sides of keep: with lowest 3 and keep 7, 3 to 6 and then 8
        // upwards. When keep equals lowest the first range would be empty, which the kernel
        // rejects, so it is skipped.
        bool ok = (keep == lowest ||
                   syscall(SYS_close_range, static_cast<unsigned>(lowest), static_cast<unsigned>(keep - 1), 0u) == 0) &&
                  syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
        if (ok) return;
    }
#endif
    // Reached when close_range is missing or failed; closing a number that is not open does no
    // harm.
    for (int fd = lowest; fd < max; fd++)
        if (fd != keep) close(fd);
}

int open_output(const std::string& path)
{
    return open(path.empty() ? "/dev/null" : path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0666);
}

} // namespace

int64_t os_spawn(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& out_path,
                 const std::string& err_path, const std::string& cwd)
{
    // Everything the child needs is prepared here: between fork and exec a
    // threaded parent's child may only make async-signal-safe calls.
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++)
        if (!env_removed(*e, env)) envs.push_back(*e);
    // Added after the filtered inherited entries, so a replaced variable does not appear twice.
    for (const std::string& e : env)
        if (!e.empty() && e[0] != '-') envs.push_back(e);
    std::vector<char*> envp;
    // The pointers lead into the strings of envs, which must not grow or change from here until
    // exec.
    for (std::string& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open_output(out_path);
    int err = open_output(err_path);
    int report[2] = {-1, -1};
    // The pipe comes last, so its ends are still -1 if an earlier open failed and the cleanup
    // passes over them.
    if (in < 0 || out < 0 || err < 0 || pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {in, out, err, report[0], report[1]})
            if (fd >= 0) close(fd);
        errno = e;
        return -1;
    }

    pid_t pid = fork();
    if (pid == 0) {
        // A blocked mask and ignored signals survive exec, so both are reset here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) signal(sig, SIG_DFL);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close_from_except(3, report[1]);
        // Output paths were already opened against the parent's directory, but a relative program
        // path is resolved after this change.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            int e = errno;
            ssize_t w = write(report[1], &e, sizeof e);
            (void)w;
            _exit(127);
        }
        execve(argv[0], argv.data(), envp.data());
        int e = errno;
        ssize_t w = write(report[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    int fork_errno = errno;
    close(in);
    close(out);
    close(err);
    // With its own write end open, the parent would never see end of file below.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        errno = fork_errno;
        return -1;
    }
    int child_err = 0;
    ssize_t r;
    do
        r = read(report[0], &child_err, sizeof child_err);
    while (r < 0 && errno == EINTR);
    close(report[0]);
    if (r == static_cast<ssize_t>(sizeof child_err)) {
        int status;
        // The caller gets no pid for a failed start, so the child is reaped here.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        errno = child_err;
        return -1;
    }
    return pid;
}

int os_signal_process(int64_t pid, int code)
{
    int sig;
    switch (code) {
    case 0: sig = SIGINT; break;
    case 1: sig = SIGQUIT; break;
    case 2: sig = SIGHUP; break;
    case 6: sig = SIGTERM; break;
    case 9: sig = SIGKILL; break;
    default: errno = EINVAL; return 0;
    }
    // kill takes 0 and negative values as process groups or every reachable process.
    if (pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    return kill(static_cast<pid_t>(pid), sig) == 0 ? 1 : 0;
}

// Returns 1 once the child is reaped, 0 when time runs out, -1 when waitpid fails. A limit of 0
// checks once; a negative one never expires. Death by signal 9 gives exit code 137.
int os_wait_process(int64_t pid, int timeout_ms, int* exit_code)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Pauses run 1, 2, 4, 8, 16, 32, then 20 ms, so short-lived programs are noticed quickly.
    for (int step_ms = 1;; step_ms = step_ms < 20 ? step_ms * 2 : 20) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == pid) {
            if (exit_code)
                *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return 1;
        }
        if (timeout_ms >= 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // The nanosecond part may be negative: from 1.9 s to 3.1 s gives 2000 - 800 = 1200 ms.
            int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (elapsed >= timeout_ms) return 0;
        }
        struct timespec pause = {0, step_ms * 1000000L};
        nanosleep(&pause, nullptr);
    }
}
