// The real norvd for whole-program tests: a throw-away directory tree and
// configuration, the daemon started on an ephemeral loopback port, its log,
// its busy flags, and a stop through a console signal. The destructor
// always stops the daemon and removes the tree.
//
// The configuration knows two nodes besides its own address 2:5020/9999:
// 2:5020/1 with the password "secret", and 2:5020/2 with "md5pass" and
// -md (CRAM-MD5 required). Session time-out 20 seconds, log level 6.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/temp_tree.h"

namespace norvd_test {

struct daemon_setup {
    std::string extra_config;           // lines appended (later lines win)
    std::vector<std::string> switches;  // before the configuration name
    std::string bindaddr = "127.0.0.1"; // "" for every address (both families)
    int max_files = 0;                  // descriptors the daemon may hold; 0: as inherited
    std::vector<std::string> environment = {}; // NAME=value for the daemon (NOTIFY_SOCKET is not inherited)
    std::string umask = "";             // the shell's umask to start under; "": as inherited
};

// One line of the log file: its mark ('!', '?', '+', '-' or ' ') and the
// message after the thread number.
struct log_line {
    char mark = ' ';
    std::string message;
};

class test_daemon {
public:
    explicit test_daemon(daemon_setup setup = {});
    ~test_daemon();
    test_daemon(const test_daemon&) = delete;
    test_daemon& operator=(const test_daemon&) = delete;

    // Writes the tree and configuration, starts the daemon and waits until
    // it answers on its port. The probe connection's own session is waited
    // out, so that log() starts after it.
    bool start(int timeout_ms = 15000);
    // Sends the console code (0 interrupt, 6 terminate, ...) and waits for
    // the end: the exit code, or -1 when it did not end in time (it is then
    // killed).
    int stop(int code = 6, int timeout_ms = 15000);
    bool running();

    uint16_t port() const { return port_; }
    int64_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    std::string outbound() const { return dir_ + "/out"; }
    std::string conf_path() const { return dir_ + "/norvd.conf"; }
    std::string log_path() const { return dir_ + "/norvd.log"; }
    std::string pid_path() const { return dir_ + "/norvd.pid"; }

    // Lets log() and count() start from the log's current end.
    void rebase();
    // The log since the start probe settled (or the last rebase), as lines.
    std::vector<log_line> log() const;
    // The whole log file, raw.
    std::string log_text() const;
    // Number of lines since the start whose message begins with prefix.
    int count(const std::string& prefix) const;
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    // Polls the log until count(prefix) reaches n; false at the deadline.
    bool wait_for(const std::string& prefix, int n = 1, int timeout_ms = 15000) const;
    // Everything the daemon wrote on its standard error.
    std::string console() const;

    // Rewrites the configuration with another port and extra lines, and
    // gives the file a modification time that differs from the old one,
    // so that a daemon running with -C reloads it.
    void reconfigure(uint16_t port, const std::string& extra_config);

    // Busy flags (".bsy", ".csy") in the outbound tree, as paths.
    std::vector<std::string> busy_flags() const;
    // The outbound base path of 2:net/node in zone 2 (".bsy" etc. follow).
    std::string base_path(int net, int node) const;

private:
    bool spawn();
    void write_config();
    std::vector<log_line> parse(size_t from) const;

    daemon_setup setup_;
    temp_tree tree_{"e2e"};
    std::string dir_ = tree_.str();
    uint16_t port_ = 0;
    int64_t pid_ = -1;
    bool ended_ = true;
    size_t baseline_ = 0;
};

// A loopback port nobody listens on right now.
uint16_t free_port();
// A loopback port that refuses every connection for as long as this
// lives: it is bound but never listened on, so no other test can take it
// meanwhile, as it could a port that was only free a moment ago.
class refusing_port {
public:
    refusing_port();
    ~refusing_port();
    refusing_port(const refusing_port&) = delete;
    refusing_port& operator=(const refusing_port&) = delete;
    uint16_t port() const { return port_; }

private:
    os_socket sock_;
    uint16_t port_ = 0;
};
// Whether something accepts connections on the port of the address (IPv4
// or IPv6).
bool can_connect(uint16_t port, const char* addr = "127.0.0.1");

// Whether a file or directory exists.
bool path_exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// The fixture of whole-program tests against one daemon: make() makes it,
// start() also starts it, and a failing test prints the daemon's log and
// console, which explain the failure. Base is the test class it extends.
template <class Base = ::testing::Test>
class daemon_fixture : public Base {
protected:
    void make(daemon_setup setup = {}) { d = std::make_unique<test_daemon>(std::move(setup)); }
    void start(daemon_setup setup = {})
    {
        make(std::move(setup));
        ASSERT_TRUE(d->start()) << d->console();
    }
    void TearDown() override
    {
        if (this->HasFailure() && d)
            std::printf("--- daemon log ---\n%s--- console ---\n%s", d->log_text().c_str(),
                        d->console().c_str());
    }
    std::unique_ptr<test_daemon> d;
};

} // namespace norvd_test
