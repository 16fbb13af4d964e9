// The calling node of whole-program tests: a second real norvd, 2:5020/1
// (password "secret" at the helper daemon of daemon.h), with a tree and
// configuration of its own, run in poll-and-quit or client mode. The
// destructor kills it if it still runs and removes the tree.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace norvd_test {

class calling_node {
public:
    std::string extra;  // configuration lines appended (later lines win)

    calling_node();
    ~calling_node();
    calling_node(const calling_node&) = delete;
    calling_node& operator=(const calling_node&) = delete;

    bool start(std::vector<std::string> switches);
    // The exit code, or -1 when it did not end in time (it is then killed).
    int wait_exit(int timeout_ms);
    int stop(int code, int timeout_ms = 15000);

    const std::string& dir() const { return dir_; }
    std::string out(const std::string& name) const { return dir_ + "/out/" + name; }
    // Log messages (after the thread number), in order.
    std::vector<std::string> log() const;
    int count(const std::string& prefix) const;
    bool has(const std::string& prefix) const { return count(prefix) > 0; }
    bool wait_for(const std::string& prefix, int n = 1, int timeout_ms = 20000) const;
    std::string dump() const;      // the whole log file
    std::string stdout_text() const;

private:
    temp_tree tree_{"caller"};
    std::string dir_ = tree_.str();
    int64_t pid_ = -1;
};

// Base name of 2:5020/9999, the helper's daemon, in the caller's outbound.
extern const char* const CALLED_BASE;

} // namespace norvd_test
