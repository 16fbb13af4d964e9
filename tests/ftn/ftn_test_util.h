// Test helpers for addresses and nodes: a captured log and a tiny driver
// that feeds configuration lines to the address and node keyword handlers.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/handlers.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"

namespace ftn_test {

struct log_line {
    int level;
    std::string text;
};

// Collects every log line while alive and keeps them off the console.
class log_capture {
public:
    log_capture() { active() = this; log_set_hook(&hook); }
    ~log_capture() { log_set_hook(nullptr); active() = nullptr; }
    std::vector<log_line> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    // The last line logged, or "" when none.
    std::string last() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_.empty() ? "" : lines_.back().text;
    }
    bool has(const std::string& text, int level) {
        std::lock_guard<std::mutex> g(mu_);
        for (const log_line& l : lines_)
            if (l.text == text && l.level == level)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

private:
    static log_capture*& active() { static log_capture* a = nullptr; return a; }
    static int hook(char* msg, size_t, int* level) {
        if (log_capture* c = active()) {
            std::lock_guard<std::mutex> g(c->mu_);
            c->lines_.push_back({*level, msg});
        }
        return 0;
    }
    std::mutex mu_;
    std::vector<log_line> lines_;
};

// Splits a line at spaces and hands the words after the keyword to the
// handler of domain, address, node or defnode. Returns the handler's result.
inline int feed(config* cfg, const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos)
            j = line.size();
        if (j > i)
            words.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    if (words.empty())
        return 0;
    std::vector<const char*> argv;
    for (size_t k = 1; k < words.size(); k++)
        argv.push_back(words[k].c_str());
    int argc = static_cast<int>(argv.size());
    const std::string& kw = words[0];
    if (kw == "domain")
        return keyword_domain(cfg, argc, argv.data());
    if (kw == "address")
        return keyword_address(cfg, argc, argv.data());
    if (kw == "node")
        return keyword_node(cfg, argc, argv.data(), 0);
    if (kw == "defnode")
        return keyword_node(cfg, argc, argv.data(), 1);
    return 0;
}

// Feeds every line; 1 when all were accepted.
inline int feed_all(config* cfg, const std::vector<std::string>& lines)
{
    for (const std::string& l : lines)
        if (!feed(cfg, l))
            return 0;
    return 1;
}

inline ftn_addr addr_of(const char* domain, int zone, int net, int node, int point)
{
    ftn_addr a{};
    snprintf(a.domain, sizeof a.domain, "%s", domain);
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

} // namespace ftn_test
