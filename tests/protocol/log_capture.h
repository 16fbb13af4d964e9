// Collects the text log's lines (every level) while a test runs, so a test
// can ask whether the code under test logged a given line.
#pragma once
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/thread.h"

namespace log_capture {

inline os_mutex*& lock_()
{
    static os_mutex* m = os_mutex_create();
    return m;
}
inline std::vector<std::string>& lines_()
{
    static std::vector<std::string> v;
    return v;
}
inline std::vector<int>& levels_()
{
    static std::vector<int> v;
    return v;
}
inline int hook_(char* msg, size_t, int* level)
{
    os_mutex_lock(lock_());
    lines_().push_back(msg);
    levels_().push_back(*level);
    os_mutex_unlock(lock_());
    return 0;  // keep the test output quiet
}

// Starts collecting (and drops what was collected before).
inline void start()
{
    os_mutex_lock(lock_());
    lines_().clear();
    levels_().clear();
    os_mutex_unlock(lock_());
    log_set_hook(hook_);
}
inline void stop() { log_set_hook(nullptr); }

inline std::vector<std::string> lines()
{
    os_mutex_lock(lock_());
    std::vector<std::string> v = lines_();
    os_mutex_unlock(lock_());
    return v;
}
// Lines equal to text.
inline int count(const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines())
        if (l == text) n++;
    return n;
}
// Lines equal to text logged at level.
inline int count_at(int level, const std::string& text)
{
    os_mutex_lock(lock_());
    int n = 0;
    for (size_t i = 0; i < lines_().size(); i++)
        if (lines_()[i] == text && levels_()[i] == level) n++;
    os_mutex_unlock(lock_());
    return n;
}
// Lines beginning with prefix.
inline int count_prefix(const std::string& prefix)
{
    int n = 0;
    for (const std::string& l : lines())
        if (l.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}
// Some line contains text.
inline bool contains(const std::string& text)
{
    for (const std::string& l : lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

} // namespace log_capture
