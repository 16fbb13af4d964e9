// The calling node of whole-program tests: a second real norvd, 2:5020/1
// (password "secret" at the helper daemon of daemon.h), with a tree
// (in, insec, out, files) and configuration of its own and a listening
// port for the modes in which it also answers. The destructor kills it if
// it still runs and removes the tree.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace norvd_test {

class calling_node {
public:
    std::string extra;  // configuration lines appended (later lines win)
    std::vector<std::string> env;  // environment changes, as os_spawn takes them

    calling_node();
    ~calling_node();
    calling_node(const calling_node&) = delete;
    calling_node& operator=(const calling_node&) = delete;

    bool start(std::vector<std::string> switches);
    // For the modes with a server manager: waits until it answers; the
    // probe's own session is waited out and left out of log().
    bool start_listening(std::vector<std::string> switches);
    // The exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(int timeout_ms);
    int stop(int code, int timeout_ms = 15000);

    const std::string& dir() const { return dir_; }
    uint16_t port() const { return port_; }
    std::string pid_path() const { return dir_ + "/norvd.pid"; }
    std::string out(const std::string& name) const { return dir_ + "/out/" + name; }
    // Log messages (after the thread number), in order.
    std::vector<std::string> log() const;
    int count(const std::string& prefix) const;
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    bool wait_for(const std::string& prefix, int n = 1, int timeout_ms = 20000) const;
    std::string dump() const;      // the whole log file
    std::string stdout_text() const;
    std::string console() const;   // its standard error
    // The busy flags (.bsy, .csy) in its outbound.
    std::vector<std::string> busy_flags() const;

private:
    temp_tree tree_{"caller"};
    std::string dir_ = tree_.str();
    uint16_t port_ = 0;
    int64_t pid_ = -1;
    size_t baseline_ = 0;  // bytes of the log that log() leaves out
};

// Base name of 2:5020/9999, the helper's daemon, in the caller's outbound.
extern const char* const CALLED_BASE;

} // namespace norvd_test
