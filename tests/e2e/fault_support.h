// Helpers of the fault-injection scenarios: a real norvd with a tree and
// configuration of its own (any address, any node lines, started and
// killed at will, restarted on the same tree), and a TCP relay that sits
// between two daemons and breaks the connection on purpose.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/thread.h"

namespace fault_test {

// One mailer: address 2:5020/<node>, its tree under a throw-away directory
// (in, insec, out, files), a port of its own. The configuration is written
// anew at every start from the fields below, so a test may change them
// between runs; the log file keeps growing across runs.
class mailer {
public:
    explicit mailer(int node, const std::string& tree = "");
    ~mailer();
    mailer(const mailer&) = delete;
    mailer& operator=(const mailer&) = delete;

    int node;
    uint16_t port;
    std::string nodes;  // node lines
    std::string extra;  // further configuration lines

    const std::string& dir() const { return dir_; }
    std::string in() const { return dir_ + "/in"; }
    std::string out() const { return dir_ + "/out"; }
    std::string files() const { return dir_ + "/files"; }
    std::string conf_path() const { return dir_ + "/norvd-" + std::to_string(port) + ".conf"; }
    std::string log_path() const { return dir_ + "/norvd-" + std::to_string(port) + ".log"; }
    // The outbound base name of 2:5020/n in the default zone.
    std::string base(int n) const;
    std::string addr() const { return "2:5020/" + std::to_string(node) + "@fidonet"; }
    // A node line for the other mailer, calling it at port.
    static std::string node_line(const mailer& other, uint16_t port, const std::string& flags = "");

    // Writes the configuration and starts norvd with the switches. With
    // server set, waits until it accepts connections (the probe's own
    // session is waited out).
    bool start(const std::vector<std::string>& switches, bool server, int timeout_ms = 15000);
    bool running();
    int64_t pid() const { return pid_; }
    // Waits for the end; the exit code, or -1 when it did not end in time.
    int wait_exit(int timeout_ms);
    // SIGKILL, no clean-up at all, and reaps the process.
    void kill();
    // A console stop (terminate) and the wait; killed when it hangs.
    void stop();

    std::string log() const;
    int count(const std::string& text) const;  // log lines containing text
    bool wait_log(const std::string& text, int n, int timeout_ms) const;
    // Busy flags in the tree (what a killed process leaves behind).
    std::vector<std::string> busy_flags() const;

private:
    std::string dir_;
    bool own_tree_;
    int64_t pid_ = -1;
};

// A relay from a listening loopback port to a target port, one connection
// at a time, both directions on threads of their own.
class relay {
public:
    enum mode_t { pass, cut, stall, trickle, delay };
    relay(uint16_t target);
    ~relay();
    relay(const relay&) = delete;
    relay& operator=(const relay&) = delete;

    uint16_t port() const { return port_; }
    // The next connection is broken this way (later ones pass everything):
    // cut aborts both sides once at bytes have crossed (both directions
    // counted), stall stops moving bytes from there on (the connection
    // stays open), trickle sends one byte per segment, delay holds every
    // segment for delay_ms.
    void set(mode_t m, int64_t at = 0, int delay_ms = 0);
    int64_t moved() const { return moved_.load(); }  // in the current or last connection
    int connections() const { return connections_.load(); }

private:
    static void accept_thread(void* self);
    static void pump_thread(void* arg);
    void serve(os_socket a);

    uint16_t target_;
    uint16_t port_ = 0;
    os_socket listener_ = OS_BAD_SOCKET;
    std::atomic<bool> stopping_{false};
    std::atomic<int> mode_{pass};
    std::atomic<int64_t> at_{0};
    std::atomic<int> delay_ms_{0};
    std::atomic<int64_t> moved_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> threads_{0};
    std::vector<os_socket> open_;
    os_mutex* lock_;
};

} // namespace fault_test
