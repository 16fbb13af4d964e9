// Helpers of the configuration tests: a captured log, a throw-away
// directory with configuration files, and a base configuration that every
// case extends.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "process/options.h"

namespace cfg_test {

using ::log_capture;
using ::log_line;

// A fresh directory, removed with everything in it at the end.
// The shared temporary tree in the form the configuration tests write
// their files: "@T@" in a text stands for the tree.
class temp_dir {
public:
    std::string path() const { return tree_.str(); }
    std::string operator/(const std::string& name) const { return tree_.file(name); }
    std::string mkdir(const std::string& name) const { return tree_.mkdir(name); }
    // Writes a file; "@T@" in the text stands for this directory.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = tree_.file(name);
        write_text(p, expand(text));
        return p;
    }
    std::string expand(std::string text) const {
        for (size_t i; (i = text.find("@T@")) != std::string::npos;) text.replace(i, 3, path());
        return text;
    }

private:
    temp_tree tree_{"cfg"};
};

// The smallest configuration that reads: every required text, one domain,
// one address, an existing inbound. Lines counted by base_lines.
inline std::string base_config() {
    return "sysname \"Test Station\"\n"
           "sysop \"Test Sysop\"\n"
           "location Testtown\n"
           "nodeinfo TCP,IBN\n"
           "domain fidonet @T@/outbound 2\n"
           "address 2:5020/1@fidonet\n"
           "inbound @T@/in\n";
}
constexpr int base_lines = 7;

// Creates the directories the base configuration names.
inline void make_base_dirs(const temp_dir& t) {
    t.mkdir("in");
    t.mkdir("outbound");
}

// The switches the reader looks at, back to their start values.
inline void reset_switches() {
    opt_quiet = 0;
    opt_verbose = 0;
    opt_reload_config = 0;
}

// Makes sure a configuration is current, so that a failing read in a test
// keeps the old one instead of ending the process.
inline void ensure_current(const temp_dir& t) {
    if (config_current()) return;
    make_base_dirs(t);
    log_capture cap;
    ASSERT_EQ(config_read(t.write("first.conf", base_config()).c_str()), 1);
}

// A test with its own directory tree and log capture, starting from the
// start-up switches' first values and with a configuration in force.
class config_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_switches();
        ensure_current(dir);
        make_base_dirs(dir);
    }
    void TearDown() override { reset_switches(); }

    temp_dir dir;
    log_capture cap;
};

} // namespace cfg_test
