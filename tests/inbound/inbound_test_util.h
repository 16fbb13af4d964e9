// Helpers of the inbound store tests: a throw-away tree with an inbound
// and a partial area, a configuration with the remote's addresses, a log
// file read back line by line, and small file helpers.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "inbound/inbound.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"

namespace inb_test {

namespace fs = std::filesystem;

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of the entries of a directory.
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Entries of dir with the given extension (".hr", ".dt").
inline std::vector<std::string> with_ext(const std::string& dir, const std::string& ext) {
    std::vector<std::string> out;
    for (const std::string& n : entries(dir))
        if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0)
            out.push_back(n);
    return out;
}

inline ftn_addr addr(int zone, int net, int node, int point = 0, const char* domain = "fidonet") {
    ftn_addr a{};
    snprintf(a.domain, sizeof a.domain, "%s", domain);
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

// The log file of the process pointed at a file of its own; lines are read
// back as (mark, message). The mark tells the level for levels 0 to 3.
class log_file {
public:
    log_file(const std::string& path, int level) : path_(path) {
        log_apply(level, -100, path_.c_str(), {});
    }
    ~log_file() { log_apply(1, -100, "", {}); }
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;

    static char mark_of(int level) { return level >= 0 && level < 4 ? "!?+-"[level] : ' '; }

    std::vector<std::pair<char, std::string>> lines() const {
        std::vector<std::pair<char, std::string>> out;
        std::ifstream in(path_);
        for (std::string l; std::getline(in, l);) {
            size_t close = l.find("] ");
            if (l.empty() || close == std::string::npos) continue;
            out.emplace_back(l[0], l.substr(close + 2));
        }
        return out;
    }
    // Lines equal to msg logged with the mark of level.
    int count(int level, const std::string& msg) const {
        int n = 0;
        for (const auto& [mark, text] : lines())
            if (mark == mark_of(level) && text == msg) ++n;
        return n;
    }
    bool has(int level, const std::string& msg) const { return count(level, msg) > 0; }
    bool has_prefix(int level, const std::string& prefix) const {
        for (const auto& [mark, text] : lines())
            if (mark == mark_of(level) && text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    void clear() const { std::ofstream(path_, std::ios::trunc); }

private:
    std::string path_;
};

// A tree root/{in,temp} and a log outside it, with one remote address.
struct env {
    fs::path base;
    std::string root, in, temp;
    config cfg;
    ftn_addr remote[2] = {addr(2, 100, 1), addr(2, 100, 2)};
    int nremote = 1;
    log_file* log = nullptr;

    explicit env(int loglevel = 10) {
        static std::atomic<int> n{0};
        base = fs::temp_directory_path() /
               ("norvd-inb-" + std::to_string(os_getpid()) + "-" + std::to_string(n++));
        fs::remove_all(base);
        root = (base / "root").string();
        in = root + "/in";
        temp = root + "/temp";
        fs::create_directories(in);
        fs::create_directories(temp);
        log = new log_file((base / "test.log").string(), loglevel);
    }
    ~env() {
        delete log;
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    env(const env&) = delete;
    env& operator=(const env&) = delete;

    void use_temp_inbound() { snprintf(cfg.temp_inbound, sizeof cfg.temp_inbound, "%s", temp.c_str()); }
    // The directory that holds the partial pairs.
    const std::string& area() const { return cfg.temp_inbound[0] ? temp : in; }

    FILE* open(const char* name, int64_t size, int64_t time, int security = INBOUND_SECURE) {
        return inbound_open(name, size, time, remote, nremote, in.c_str(), security, &cfg);
    }
    // Receives data completely under name and stores it: inbound_finish's
    // result, or -1 when the partial could not be opened.
    int receive(const char* name, const std::string& data, int64_t time, std::string* final_path) {
        FILE* f = open(name, (int64_t)data.size(), time);
        if (!f) return -1;
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
        char fp[INBOUND_PATH_MAX + 1] = "x";
        int r = inbound_finish(name, (int64_t)data.size(), time, remote, nremote, in.c_str(), fp,
                               nullptr, &cfg);
        if (final_path) *final_path = fp;
        return r;
    }
};

} // namespace inb_test
