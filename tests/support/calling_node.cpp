// The calling node: its configuration, start, end and log.
#include "support/calling_node.h"

#include <atomic>
#include <filesystem>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"

namespace norvd_test {

namespace fs = std::filesystem;

// Runs a second norvd process from a generated configuration and observes it through the files it
// writes. start() writes the configuration and spawns; start_listening() also waits for the port
// and moves baseline_ past the probe's session, and log(), count() and wait_for() read the log
// file afresh from that offset. pid_ is positive while there is a child to reap and -1 once
// wait_exit() or stop() has finished with it. The constant is net 5020 and node 9999 as four hex
// digits each, 139c and 270f.
const char* const CALLED_BASE = "139c270f";

calling_node::calling_node()
{
    std::error_code ec;
    for (const char* sub : {"/in", "/insec", "/out", "/files"}) fs::create_directories(dir_ + sub, ec);
    port_ = free_port();
}

calling_node::~calling_node()
{
    // This body runs before tree_ is destroyed, so the process is gone before its directory is
    // removed.
    if (pid_ > 0) stop(9);
}

bool calling_node::start(std::vector<std::string> switches)
{
    write_file(dir_ + "/norvd.conf",
               "log " + dir_ + "/norvd.log\n"
               "loglevel 6\n"
               "conlog 1\n"
               "domain fidonet " + dir_ + "/out 2\n"
               "address 2:5020/1@fidonet\n"
               "sysname \"calling node\"\n"
               "sysop \"Test Sysop\"\n"
               "location \"Loopback\"\n"
               "nodeinfo \"TCP,IBN\"\n"
               "inbound " + dir_ + "/in\n"
               "inbound-nonsecure " + dir_ + "/insec\n"
               "iport " + std::to_string(port_) + "\n"
               "bindaddr 127.0.0.1\n"
               "timeout 20\n"
               "rescan-delay 1\n"
               "call-delay 1\n"
               "pid-file " + pid_path() + "\n" + extra + "\n");
    switches.push_back(dir_ + "/norvd.conf");
    std::vector<std::string> environment = env;
    environment.push_back("-NORVD_RERUN");
    pid_ = os_spawn(NORVD_BIN, switches, environment, dir_ + "/stdout", dir_ + "/stderr",
                    dir_);
    return pid_ > 0;
}

bool calling_node::start_listening(std::vector<std::string> switches)
{
    if (!start(std::move(switches))) return false;
    uint64_t deadline = os_monotonic_ms() + 15000;
    while (!can_connect(port_)) {
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(10); // poll interval
    }
    // baseline_ is still 0 on a first start, so this count covers the whole file and finds the
    // line of the probe's session.
    bool probed = wait_for("done (", 1);
    baseline_ = dump().size();
    return probed;
}

int calling_node::wait_exit(int timeout_ms)
{
    int code = -1;
    // pid_ has to stay set on this path, because stop() returns at once without it and the child
    // would be neither killed nor reaped.
    if (os_wait_process(pid_, timeout_ms, &code) != 1) return stop(9);
    pid_ = -1;
    return code;
}

int calling_node::stop(int code, int timeout_ms)
{
    if (pid_ <= 0) return -1;
    os_signal_process(pid_, code);
    int exit_code = -1;
    if (os_wait_process(pid_, timeout_ms, &exit_code) != 1) {
        os_signal_process(pid_, 9);
        os_wait_process(pid_, -1, nullptr);
        exit_code = -1;
    }
    pid_ = -1;
    return exit_code;
}

std::vector<std::string> calling_node::log() const
{
    std::string text = dump();
    std::vector<std::string> lines;
    // A file shorter than the baseline gives no lines instead of an offset past the end.
    size_t pos = baseline_ < text.size() ? baseline_ : text.size();
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without its newline is left for a later call, which reads the file again.
        if (nl == std::string::npos) break;
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        size_t tid = line.find(" [");
        // A line ending in " [7] done (x" yields "done (x"; one without the bracketed part is
        // dropped.
        size_t end = tid == std::string::npos ? tid : line.find("] ", tid);
        if (end != std::string::npos) lines.push_back(line.substr(end + 2));
    }
    return lines;
}

int calling_node::count(const std::string& prefix) const
{
    int n = 0;
    for (const std::string& l : log())
        if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

bool calling_node::wait_for(const std::string& prefix, int n, int timeout_ms) const
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    while (count(prefix) < n) {
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(10); // poll interval
    }
    return true;
}

std::string calling_node::dump() const { return read_file(dir_ + "/norvd.log"); }

std::string calling_node::stdout_text() const { return read_file(dir_ + "/stdout"); }

std::string calling_node::console() const { return read_file(dir_ + "/stderr"); }

std::vector<std::string> calling_node::busy_flags() const
{
    std::vector<std::string> v;
    for (auto& e : fs::recursive_directory_iterator(dir_ + "/out"))
        if (e.path().extension() == ".bsy" || e.path().extension() == ".csy")
            v.push_back(e.path().string());
    return v;
}

} // namespace norvd_test
