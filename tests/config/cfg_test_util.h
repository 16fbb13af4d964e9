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
#include "process/options.h"

namespace cfg_test {

struct log_line {
    int level;
    std::string text;
    bool operator==(const log_line& o) const { return level == o.level && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const log_line& l) {
    return os << "[" << l.level << "] " << l.text;
}

// Collects every log line while alive and keeps them off the console.
class log_capture {
public:
    // Captures nest: the innermost one collects, the outer one resumes.
    log_capture() : outer_(active()) {
        active() = this;
        log_set_hook(&hook);
    }
    ~log_capture() {
        active() = outer_;
        if (!outer_) log_set_hook(nullptr);
    }
    std::vector<log_line> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool has(int level, const std::string& text) {
        for (const log_line& l : lines())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    // Whether the given lines were logged one right after the other.
    bool has_run(const std::vector<log_line>& run) {
        std::vector<log_line> all = lines();
        for (size_t i = 0; i + run.size() <= all.size(); ++i) {
            size_t k = 0;
            while (k < run.size() && all[i + k] == run[k]) ++k;
            if (k == run.size()) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    static log_capture*& active() {
        static log_capture* a = nullptr;
        return a;
    }
    static int hook(char* msg, size_t, int* level) {
        if (log_capture* c = active()) {
            std::lock_guard<std::mutex> g(c->mu_);
            c->lines_.push_back({*level, msg});
        }
        return 0;
    }
    log_capture* outer_;
    std::mutex mu_;
    std::vector<log_line> lines_;
};

// A fresh directory, removed with everything in it at the end.
class temp_dir {
public:
    temp_dir() {
        static int seq = 0;
        auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / ("norvd-cfg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                            "-" + std::to_string(reinterpret_cast<uintptr_t>(this) & 0xffffff) + "-" +
                            std::to_string(seq++));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string path() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    std::string mkdir(const std::string& name) const {
        std::filesystem::create_directories(path_ / name);
        return (path_ / name).string();
    }
    // Writes a file; "@T@" in the text stands for this directory.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << expand(text);
        return p;
    }
    std::string expand(std::string text) const {
        for (size_t i; (i = text.find("@T@")) != std::string::npos;) text.replace(i, 3, path());
        return text;
    }

private:
    std::filesystem::path path_;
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
