// The one log capture of the tests. Made plainly it collects every line
// (every level, before the no-log masks) through the log's hook, from its
// construction (or start()) to its end (or stop()); one capture is active
// at a time. Made with log_capture::file it instead points the log file at
// a fresh file with the given threshold and no-log masks and a silent
// console, and reads the written lines back: for tests of the log's own
// output. Captures nest: the innermost collects, the outer one resumes when
// it ends. test_log() is a capture shared by a whole test file.
#pragma once
#include <atomic>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/temp_tree.h"

// One captured line; mark, stamp and tid only from the log file, where
// a level above 3 reads back as -1 (its mark is a blank).
struct log_line {
    log_line() = default;
    log_line(int lv, std::string t) : level(lv), text(std::move(t)) {}
    int level = 0;
    std::string text;
    char mark = 0;
    std::string stamp;  // "DD Mon HH:MM:SS"
    unsigned tid = 0;
    bool operator==(const log_line& o) const { return level == o.level && text == o.text; }
};

inline std::ostream& operator<<(std::ostream& os, const log_line& l)
{
    return os << "[" << l.level << "] " << l.text;
}

class log_capture {
public:
    struct file_t {};
    static constexpr file_t file{};

    log_capture() { start(); }
    // The file is test.log in a tree of its own unless path names one.
    explicit log_capture(file_t, int loglevel = 10, std::vector<std::string> nolog = {},
                         std::string path = "")
        : dir_(new temp_tree("log"))
    {
        path_ = path.empty() ? dir_->file("test.log") : path;
        log_apply(loglevel, -100, path_.c_str(), nolog);
    }
    // A capture that waits for start().
    struct idle_t {};
    explicit log_capture(idle_t) {}
    ~log_capture()
    {
        if (dir_) {
            log_apply(1, 1, "", {});
            delete dir_;
        } else {
            stop();
        }
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Starts collecting (dropping what was collected before).
    void start()
    {
        clear();
        if (active() != this) outer_ = active();
        active() = this;
        log_set_hook(&hook);
    }
    void stop()
    {
        if (active() != this) return;
        active() = outer_;
        if (!outer_) log_set_hook(nullptr);
        outer_ = nullptr;
    }
    void clear()
    {
        if (dir_) std::ofstream(path_, std::ios::trunc);
        std::lock_guard<std::mutex> g(mu_);
        lines_.clear();
    }

    // The log file as written, and its path (file captures).
    std::string text() const { return read_text(path_); }
    const std::string& file_path() const { return path_; }
    std::vector<log_line> lines() const
    {
        if (dir_) return file_lines();
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const log_line& l : lines()) out.push_back(l.text);
        return out;
    }
    // The last line logged, or "" when none.
    std::string last() const
    {
        std::vector<log_line> v = lines();
        return v.empty() ? "" : v.back().text;
    }
    bool has(const std::string& text) const { return count(text) > 0; }
    bool has(const std::string& text, int level) const { return count_at(level, text) > 0; }
    bool has(int level, const std::string& text) const { return count_at(level, text) > 0; }
    // Lines equal to text (at level).
    int count(const std::string& text) const
    {
        int n = 0;
        for (const log_line& l : lines()) n += l.text == text;
        return n;
    }
    int count_at(int level, const std::string& text) const
    {
        int n = 0;
        for (const log_line& l : lines()) n += l.text == text && at_level(l, level);
        return n;
    }
    int count(int level, const std::string& text) const { return count_at(level, text); }
    // Lines beginning with prefix.
    int count_prefix(const std::string& prefix) const
    {
        int n = 0;
        for (const log_line& l : lines()) n += l.text.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    bool has_prefix(int level, const std::string& prefix) const
    {
        for (const log_line& l : lines())
            if (at_level(l, level) && l.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    // Whether the given lines were logged one right after the other.
    bool has_run(const std::vector<log_line>& run) const
    {
        std::vector<log_line> all = lines();
        for (size_t i = 0; i + run.size() <= all.size(); ++i) {
            size_t k = 0;
            while (k < run.size() && all[i + k] == run[k]) ++k;
            if (k == run.size()) return true;
        }
        return false;
    }
    // Some line contains text.
    bool contains(const std::string& text) const
    {
        for (const log_line& l : lines())
            if (l.text.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static char mark_of(int level) { return level >= 0 && level < 4 ? "!?+-"[level] : ' '; }
    // A file line knows only its mark.
    bool at_level(const log_line& l, int level) const
    {
        return dir_ ? l.mark == mark_of(level) : l.level == level;
    }
    static log_capture*& active()
    {
        static log_capture* a = nullptr;
        return a;
    }
    static int hook(char* msg, size_t, int* level)
    {
        if (log_capture* c = active()) {
            std::lock_guard<std::mutex> g(c->mu_);
            c->lines_.emplace_back(*level, msg);
        }
        return 0;  // keeps the test output quiet
    }
    // The log file's lines; the first line of a process is preceded by an
    // empty line, which is skipped.
    std::vector<log_line> file_lines() const
    {
        std::vector<log_line> out;
        std::istringstream in(text());
        std::string l;
        while (std::getline(in, l)) {
            if (l.empty()) continue;
            log_line r;
            r.mark = l[0];
            r.level = -1;
            for (int v = 0; v < 4; v++)
                if (r.mark == mark_of(v)) r.level = v;
            r.stamp = l.size() > 17 ? l.substr(2, 15) : "";
            size_t close = l.find("] ", 18);
            if (l.size() > 19 && close != std::string::npos) {
                r.tid = (unsigned)std::stoul(l.substr(19, close - 19));
                r.text = l.substr(close + 2);
            }
            out.push_back(r);
        }
        return out;
    }

    mutable std::mutex mu_;
    std::vector<log_line> lines_;
    log_capture* outer_ = nullptr;
    temp_tree* dir_ = nullptr;
    std::string path_;
};

// A capture for a whole test file, started and stopped by its fixtures.
inline log_capture& test_log()
{
    static log_capture c{log_capture::idle_t{}};
    return c;
}
