// Test helpers: a throw-away directory, and a log capture that points the
// logger at a file inside one and reads the messages back.
#pragma once
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sys.h"

struct temp_dir {
    std::filesystem::path path;
    temp_dir() {
        static std::atomic<int> counter{0};
        path = std::filesystem::temp_directory_path() /
               ("norvd-test-" + std::to_string(os_getpid()) + "-" +
                std::to_string(os_monotonic_ms()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path);
    }
    ~temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One line of the log file taken apart; the first line of a process is
// preceded by an empty line, which is skipped here.
struct log_line {
    char mark;
    std::string stamp;   // "DD Mon HH:MM:SS"
    unsigned tid;
    std::string msg;
};

// Points the log file at a fresh file with the given file threshold and a
// silent console; restores the start-up settings afterwards.
struct log_capture {
    temp_dir dir;
    std::string path;
    explicit log_capture(int loglevel = 10, std::vector<std::string> nolog = {}) {
        path = dir.file("test.log");
        log_apply(loglevel, -100, path.c_str(), nolog);
    }
    ~log_capture() { log_apply(1, 1, "", {}); }
    std::string text() const { return read_file(path); }
    std::vector<log_line> lines() const {
        std::vector<log_line> out;
        std::istringstream in(text());
        std::string l;
        while (std::getline(in, l)) {
            if (l.empty()) continue;
            log_line r{};
            r.mark = l[0];
            r.stamp = l.size() > 17 ? l.substr(2, 15) : "";
            size_t close = l.find("] ", 18);
            if (l.size() > 19 && close != std::string::npos) {
                r.tid = (unsigned)std::stoul(l.substr(19, close - 19));
                r.msg = l.substr(close + 2);
            }
            out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const log_line& l : lines()) out.push_back(l.msg);
        return out;
    }
    bool has(const std::string& msg) const {
        for (const std::string& m : messages())
            if (m == msg) return true;
        return false;
    }
};
