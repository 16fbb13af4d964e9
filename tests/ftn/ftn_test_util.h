// Test helpers for addresses and nodes: the shared log capture and a tiny driver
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
#include "support/log_capture.h"

namespace ftn_test {

using ::log_capture;
using ::log_line;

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
