// Process fields from /proc, for the tests of programs the daemon starts:
// state, parent and session.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

struct proc_info {
    char state = 0;
    long ppid = 0, sid = 0;
};

inline bool proc_stat(long pid, proc_info* p)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(line.substr(close + 2));
    long pgrp;
    rest >> p->state >> p->ppid >> pgrp >> p->sid;
    return bool(rest);
}
