// The real proxy servers of the whole-program tests. Both start in the
// foreground as children of the test, and answer on their port well within
// a second; danted's own children are found through /proc (these servers
// exist on Linux only) so that none outlives the test.
#include "support/proxy_servers.h"

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/run_program.h"

namespace proxy_test {

namespace fs = std::filesystem;
using norvd_test::can_connect;
using norvd_test::free_port;
using norvd_test::read_file;
using norvd_test::write_file;

namespace {

// Ends a child of the test: a terminate request first, then a kill.
void end_child(int64_t* pid)
{
    if (*pid <= 0) return;
    os_signal_process(*pid, 6);
    if (os_wait_process(*pid, 10000, nullptr) != 1) {
        os_signal_process(*pid, 9);
        os_wait_process(*pid, -1, nullptr);
    }
    *pid = -1;
}

// Starts program and waits until it answers on port; "" or why not.
std::string spawn_listening(const std::string& program, const std::vector<std::string>& args,
                            const std::string& dir, const std::string& addr, uint16_t port,
                            int64_t* pid)
{
    *pid = os_spawn(program, args, {}, dir + "/stdout", dir + "/stderr", dir);
    if (*pid <= 0) return "cannot start " + program;
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (!can_connect(port, addr.c_str())) {
        int code = 0;
        if (os_wait_process(*pid, 0, &code) == 1) {
            *pid = -1;
            return program + " ended at once with code " + std::to_string(code) + ": " +
                   read_file(dir + "/stderr");
        }
        if (os_monotonic_ms() > deadline) {
            end_child(pid);
            return program + " does not answer on port " + std::to_string(port);
        }
        os_sleep_ms(10); // poll interval
    }
    return "";
}

// /proc/<pid>/stat: the command name and the parent; false when gone.
bool proc_stat(int64_t pid, std::string* comm, char* state, int64_t* ppid)
{
    // Read with stdio: a process that ends while its file is read makes the
    // read fail, which a stream would turn into an exception.
    std::string text;
    if (std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r")) {
        char buf[1024];
        size_t n = std::fread(buf, 1, sizeof buf, f);
        text.assign(buf, n);
        std::fclose(f);
    }
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    *comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 1));
    rest >> *state >> *ppid;
    return true;
}

std::vector<int64_t> children_of(int64_t parent)
{
    std::vector<int64_t> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm;
        char state = 0;
        int64_t ppid = 0;
        if (proc_stat(std::stoll(name), &comm, &state, &ppid) && ppid == parent)
            v.push_back(std::stoll(name));
    }
    return v;
}

// A danted process that is still alive (not a zombie) under this pid.
bool danted_alive(int64_t pid)
{
    std::string comm;
    char state = 0;
    int64_t ppid = 0;
    return proc_stat(pid, &comm, &state, &ppid) && state != 'Z' &&
           comm.find("danted") != std::string::npos;
}

} // namespace

std::string find_program(const char* name)
{
    for (const char* d : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/",
                          "/usr/local/bin/"}) {
        std::string p = std::string(d) + name;
        if (norvd_test::path_exists(p)) return p;
    }
    return "";
}

tinyproxy_server::tinyproxy_server() {}

tinyproxy_server::~tinyproxy_server()
{
    stop();
}

bool tinyproxy_server::start(const std::string& user, const std::string& password)
{
    const std::string program = find_program("tinyproxy");
    if (program.empty()) {
        why_ = "tinyproxy is not installed (Debian package tinyproxy-bin, see .ci/run)";
        return false;
    }
    // Another process may take the free port first: try again on another.
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = free_port();
        // No ConnectPort line: a CONNECT may go to any port.
        std::string conf = "Port " + std::to_string(port_) +
                           "\n"
                           "Listen " + listen + "\n"
                           "Timeout 60\n"
                           "LogFile \"" + dir_ + "/tinyproxy.log\"\n"
                           "LogLevel Info\n"
                           "MaxClients 20\n"
                           "Allow 127.0.0.1\n"
                           "Allow ::1\n";
        if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
        write_file(dir_ + "/tinyproxy.conf", conf);
        why_ = spawn_listening(program, {"-d", "-c", dir_ + "/tinyproxy.conf"}, dir_, listen, port_,
                               &pid_);
        if (why_.empty()) return true;
    }
    return false;
}

void tinyproxy_server::stop() { end_child(&pid_); }

std::string tinyproxy_server::log_text() const { return read_file(dir_ + "/tinyproxy.log"); }

danted_server::danted_server() {}

danted_server::~danted_server()
{
    stop();
}

bool danted_server::start(const std::string& method)
{
    const std::string program = find_program("danted");
    if (program.empty()) {
        why_ = "danted is not installed (Debian package dante-server, see .ci/run)";
        return false;
    }
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = free_port();
        write_file(dir_ + "/danted.conf",
                   "logoutput: " + dir_ + "/danted.log\n"
                   "internal: " + listen + " port = " + std::to_string(port_) + "\n"
                   "external: 127.0.0.1\n"
                   "external: ::1\n"
                   "socksmethod: " + method + "\n"
                   "clientmethod: none\n"
                   "user.privileged: root\n"
                   "user.unprivileged: nobody\n"
                   "client pass {\n"
                   "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                   "}\n"
                   "client pass {\n"
                   "  from: ::1/128 to: 0/0\n"
                   "}\n"
                   "socks pass {\n"
                   "  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                   "  command: connect\n"
                   "  log: connect disconnect error\n"
                   "}\n"
                   "socks pass {\n"
                   "  from: ::1/128 to: ::/0\n"
                   "  command: connect\n"
                   "  log: connect disconnect error\n"
                   "}\n"
                   "socks pass {\n"
                   "  from: ::1/128 to: 0.0.0.0/0\n"
                   "  command: connect\n"
                   "  log: connect disconnect error\n"
                   "}\n");
        why_ = spawn_listening(program, {"-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"},
                               dir_, listen, port_, &pid_);
        if (why_.empty()) return true;
    }
    return false;
}

void danted_server::stop()
{
    if (pid_ <= 0) return;
    // The children are known only while their parent lives.
    children_ = children_of(pid_);
    end_child(&pid_);
    uint64_t deadline = os_monotonic_ms() + 5000;
    for (int64_t c : children_) {
        while (danted_alive(c) && os_monotonic_ms() < deadline) os_sleep_ms(10); // poll interval
        if (danted_alive(c)) os_signal_process(c, 9);
    }
    children_.clear();
}

std::string danted_server::log_text() const { return read_file(dir_ + "/danted.log"); }

system_user::system_user(const std::string& name, const std::string& password) : name_(name)
{
    const std::string useradd = find_program("useradd"), chpasswd = find_program("chpasswd");
    if (useradd.empty() || chpasswd.empty()) {
        why_ = "useradd or chpasswd is missing";
        return;
    }
    run_program(find_program("userdel"), {name_});  // a leftover of an aborted run
    // Another test may hold the account files' lock for a moment.
    uint64_t deadline = os_monotonic_ms() + 10000;
    run_result r;
    do {
        r = run_program(useradd, {"-M", "-N", "-s", "/usr/sbin/nologin", name_});
        if (r.exit_code == 0) break;
        os_sleep_ms(50); // poll interval
    } while (os_monotonic_ms() < deadline);
    if (r.exit_code != 0) {
        why_ = "useradd " + name_ + " failed: " + r.err;
        return;
    }
    r = run_program("/bin/sh", {"-c", "echo '" + name_ + ":" + password + "' | " + chpasswd});
    if (r.exit_code != 0) {
        why_ = "chpasswd failed: " + r.err;
        run_program(find_program("userdel"), {name_});
        return;
    }
    ok_ = true;
}

system_user::~system_user()
{
    if (!ok_) return;
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (run_program(find_program("userdel"), {name_}).exit_code != 0 &&
           os_monotonic_ms() < deadline)
        os_sleep_ms(50); // poll interval
}

} // namespace proxy_test
