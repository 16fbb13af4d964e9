// A throw-away directory tree for one test (or one fixture), removed with
// everything in it at the end. Every test that needs files on disk makes
// its tree here.
#pragma once
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sys.h"

class temp_tree {
public:
    // A fresh, empty directory named after kind, the process and a count.
    explicit temp_tree(const std::string& kind = "test")
    {
        static std::atomic<int> n{0};
        for (;;) {
            path = std::filesystem::temp_directory_path() /
                   ("norvd-" + kind + "-" + std::to_string(os_getpid()) + "-" +
                    std::to_string(n++));
            std::error_code ec;
            if (std::filesystem::create_directories(path, ec)) break;
        }
    }
    ~temp_tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    temp_tree(const temp_tree&) = delete;
    temp_tree& operator=(const temp_tree&) = delete;

    // The path of name inside the tree (nothing is made).
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Makes the directory name (and its parents) inside the tree; its path.
    std::string mkdir(const std::string& name) const
    {
        std::filesystem::create_directories(path / name);
        return file(name);
    }
    std::string str() const { return path.string(); }

    std::filesystem::path path;
};

inline void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
