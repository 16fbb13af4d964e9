// The daemon harness of the whole-program tests: everything a scenario
// needs to run the real program and look at what it left behind, with no
// fixed ports, no fixed paths and no sleeps used as synchronisation.
#include "support/daemon.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/sys.h"

namespace norvd_test {

namespace fs = std::filesystem;

// Starts norvd on a free loopback port, follows it through its log and standard error, and ends it
// by signal. start() drives the sequence: spawn() picks a port, writes the configuration and
// launches, then can_connect() polls until the port answers, and baseline_ is set behind the
// probe's log lines. log(), count() and wait_for() parse the file again from baseline_ at each
// call, so nothing is cached. ended_ tells whether a child is left to reap; running() and stop()
// both set it, and stop() does nothing once it is true.
bool path_exists(const std::string& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened reads as an empty string, so the log can be polled before the
    // daemon has created it.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The daemon may still lose the port to a race, which start() answers with
// another try.
uint16_t free_port()
{
    os_socket s = os_tcp_socket(OS_AF_INET);
    if (s == OS_BAD_SOCKET) return 0;
    uint16_t port = 0;
    os_addr a;
    // Binding to port 0 lets the system choose, and os_getsockname tells which port it was. 0 is
    // returned on failure, which spawn() checks for.
    if (os_bind(s, "127.0.0.1", 0) && os_getsockname(s, &a)) port = a.port;
    os_closesocket(s);
    return port;
}

refusing_port::refusing_port() : sock_(os_tcp_socket(OS_AF_INET))
{
    os_addr a;
    // The socket stays open to hold the port; port_ remains 0 if a step fails.
    if (sock_ != OS_BAD_SOCKET && os_bind(sock_, "127.0.0.1", 0) && os_getsockname(sock_, &a)) port_ = a.port;
}

refusing_port::~refusing_port()
{
    if (sock_ != OS_BAD_SOCKET) os_closesocket(sock_);
}

bool can_connect(uint16_t port, const char* addr)
{
    os_addr a;
    if (!os_addr_parse(addr, &a)) return false;
    a.port = port;
    os_socket s = os_tcp_socket(a.family);
    if (s == OS_BAD_SOCKET) return false;
    bool ok = os_connect(s, &a, 1) == 1;
    os_closesocket(s);
    return ok;
}

test_daemon::test_daemon(daemon_setup setup) : setup_(std::move(setup))
{
    std::error_code ec;
    for (const char* sub : {"/in", "/insec", "/out"}) fs::create_directories(dir_ + sub, ec);
}

test_daemon::~test_daemon()
{
    // The daemon must end before tree_, destroyed after this body, takes its directory away.
    if (!ended_) stop(6);
}

void test_daemon::write_config()
{
    write_file(conf_path(),
               "log " + log_path() + "\n"
               "loglevel 6\n"
               "conlog 1\n"
               "domain fidonet " + outbound() + " 2\n"
               "address 2:5020/9999@fidonet\n"
               "sysname \"e2e node\"\n"
               "sysop \"Test Sysop\"\n"
               "location \"Loopback\"\n"
               "nodeinfo \"TCP,IBN\"\n"
               "inbound " + dir_ + "/in\n"
               "inbound-nonsecure " + dir_ + "/insec\n"
               "iport " + std::to_string(port_) + "\n" +
               (setup_.bindaddr.empty() ? "" : "bindaddr " + setup_.bindaddr + "\n") +
               "timeout 20\n"
               "pid-file " + pid_path() + "\n"
               "node 2:5020/1 - secret\n"
               "node 2:5020/2 - md5pass -md\n" +
                   setup_.extra_config + "\n");
}

// port_ changes at once, so port() gives the new value even before the daemon has reloaded.
void test_daemon::reconfigure(uint16_t port, const std::string& extra_config)
{
    port_ = port;
    setup_.extra_config = extra_config;
    write_config();
    // Whole seconds are what the daemon compares: step clearly away.
    os_set_file_time(conf_path().c_str(), os_time() + 10);
}

bool test_daemon::spawn()
{
    // Each launch takes a new port, so a retry after a lost one does not meet the same conflict.
    // It has to be set before write_config(), which puts it in the file.
    port_ = free_port();
    if (port_ == 0) return false;
    write_config();
    std::vector<std::string> args = setup_.switches;
    args.push_back(conf_path());
    std::string program = NORVD_BIN;
    std::string prefix;
    if (setup_.max_files > 0) prefix += "ulimit -n " + std::to_string(setup_.max_files) + " && ";
    if (!setup_.umask.empty()) prefix += "umask " + setup_.umask + " && ";
    // With max_files 64 and umask 077 the shell runs: ulimit -n 64 && umask 077 && exec "$0" "$@".
    // NORVD_BIN becomes $0, and the switches and configuration path become $@. Because exec
    // replaces the shell, pid_ is the daemon itself and stop() signals it directly.
    if (!prefix.empty()) {
        // The shell sets the limits and becomes the daemon: same process.
        args.insert(args.begin(), {"-c", prefix + "exec \"$0\" \"$@\"", NORVD_BIN});
        program = "/bin/sh";
    }
    std::vector<std::string> env = {"-NORVD_RERUN", "-NOTIFY_SOCKET"};
    env.insert(env.end(), setup_.environment.begin(), setup_.environment.end());
    pid_ = os_spawn(program, args, env, dir_ + "/stdout", dir_ + "/stderr", dir_);
    // A failed launch counts as ended, so that running() and stop() don't act on an invalid pid.
    ended_ = pid_ <= 0;
    return pid_ > 0;
}

bool test_daemon::start(int timeout_ms)
{
    // Another attempt is made only when the console shows a bind error; other failures return
    // false at once. Each attempt gets the full timeout.
    for (int attempt = 0; attempt < 5; attempt++) {
        if (!spawn()) return false;
        uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
        bool listening = false;
        while (os_monotonic_ms() < deadline) {
            // A daemon that has already exited breaks the loop here rather than using up the
            // timeout.
            if (!running()) break;
            // An IPv6 bindaddr is probed there; every other daemon answers
            // on 127.0.0.1.
            const bool six = setup_.bindaddr.find(':') != std::string::npos;
            std::string probe = six ? setup_.bindaddr : "127.0.0.1";
            // A bracketed address loses its brackets for the probe: "[::1]" becomes "::1".
            if (six && probe.front() == '[') probe = probe.substr(1, probe.size() - 2);
            if (can_connect(port_, probe.c_str())) {
                listening = true;
                break;
            }
            os_sleep_ms(10); // poll interval, not synchronisation
        }
        if (listening) {
            // The probe was a session of its own; begin after its end.
            baseline_ = 0;
            // The wait uses what remains of the attempt's deadline: 4 seconds into 15 leaves 11.
            int left = (int)(deadline > os_monotonic_ms() ? deadline - os_monotonic_ms() : 1);
            wait_for("done (", 1, left);
            baseline_ = log_text().size();
            return true;
        }
        bool lost_port = console().find("bind: ") != std::string::npos;
        // The old process has to be gone before another attempt overwrites pid_.
        if (running()) stop(9);
        if (!lost_port) return false;
    }
    return false;
}

bool test_daemon::running()
{
    if (ended_) return false;
    int code = 0;
    // A zero timeout only polls. If the child has exited, this reaps it and discards its exit
    // code, so a later stop() returns -1.
    if (os_wait_process(pid_, 0, &code) != 0) ended_ = true;
    return !ended_;
}

int test_daemon::stop(int code, int timeout_ms)
{
    if (ended_) return -1;
    os_signal_process(pid_, code);
    int exit_code = -1;
    if (os_wait_process(pid_, timeout_ms, &exit_code) == 1) {
        ended_ = true;
        return exit_code;
    }
    // Past the deadline the child is killed and still waited for, so that it is reaped before
    // ended_ is set.
    os_signal_process(pid_, 9);
    os_wait_process(pid_, -1, nullptr);
    ended_ = true;
    return -1;
}

std::string test_daemon::log_text() const { return read_file(log_path()); }

std::string test_daemon::console() const { return read_file(dir_ + "/stderr"); }

std::vector<log_line> test_daemon::parse(size_t from) const
{
    std::string text = log_text();
    std::vector<log_line> lines;
    // If the file is now shorter than from, parsing starts at its end and gives no lines.
    size_t pos = from < text.size() ? from : text.size();
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) break; // a line still being written
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tid = line.find(" [");
        size_t end = tid == std::string::npos ? tid : line.find("] ", tid);
        if (line.empty() || end == std::string::npos) continue;
        // The mark is the line's first character, which exists because empty lines were skipped
        // above.
        lines.push_back({line[0], line.substr(end + 2)});
    }
    return lines;
}

std::vector<log_line> test_daemon::log() const { return parse(baseline_); }

void test_daemon::rebase() { baseline_ = log_text().size(); }

int test_daemon::count(const std::string& prefix) const
{
    int n = 0;
    for (const log_line& l : log())
        if (l.message.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

bool test_daemon::wait_for(const std::string& prefix, int n, int timeout_ms) const
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
        // Counting comes before the deadline check, so even a timeout of 0 looks at the log once.
        if (count(prefix) >= n) return true;
        if (os_monotonic_ms() >= deadline) return false;
        os_sleep_ms(10); // poll interval
    }
}

std::vector<std::string> test_daemon::busy_flags() const
{
    std::vector<std::string> flags;
    std::error_code ec;
    // The error_code forms end the walk instead of throwing, for instance when a directory
    // vanishes while the daemon is working in it.
    for (auto it = fs::recursive_directory_iterator(outbound(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string ext = it->path().extension().string();
        if (ext == ".bsy" || ext == ".csy") flags.push_back(it->path().string());
    }
    return flags;
}

std::string test_daemon::base_path(int net, int node) const
{
    char name[16];
    // The masks keep each number to four hex digits, so the eight characters and the terminator
    // fit in name. Net 5020, node 1 gives "139c0001".
    std::snprintf(name, sizeof name, "%04x%04x", (unsigned)net & 0xffff, (unsigned)node & 0xffff);
    return outbound() + "/" + name;
}

} // namespace norvd_test
