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
#include "ftn/ftn_test_util.h"
#include "inbound/inbound.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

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
// Entries of dir, without the journal of received files that the partial
// area keeps (tests of the journal look at it themselves).
inline std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename() != ".norvd-dupes") out.insert(e.path().filename().string());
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
    return ftn_test::addr_of(domain, zone, net, node, point);
}

// A tree root/{in,temp} and a log outside it, with one remote address.
struct env {
    temp_tree tree{"inb"};
    fs::path base = tree.path;
    std::string root, in, temp;
    config cfg;
    ftn_addr remote[2] = {addr(2, 100, 1), addr(2, 100, 2)};
    int nremote = 1;
    log_capture* log = nullptr;

    explicit env(int loglevel = 10) {
        root = (base / "root").string();
        in = root + "/in";
        temp = root + "/temp";
        fs::create_directories(in);
        fs::create_directories(temp);
        log = new log_capture(log_capture::file, loglevel, {}, (base / "test.log").string());
    }
    ~env() {
        delete log;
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
        char fp[PATH_BUF] = "x";
        int r = inbound_finish(name, (int64_t)data.size(), time, remote, nremote, in.c_str(), fp,
                               nullptr, &cfg);
        if (final_path) *final_path = fp;
        return r;
    }
};

} // namespace inb_test
