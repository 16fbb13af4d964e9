// A throw-away directory for one test, removed with everything in it.
#pragma once
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/sys.h"

// Gives a test its own empty directory under the system's temporary path, deleted with the object,
// and helpers that write and read whole files as raw bytes.
struct tmp_dir {
    std::filesystem::path path;
    tmp_dir()
    {
        // Together with the process id, the counter keeps directories apart within one run and
        // between parallel runs.
        static std::atomic<int> n{0};
        path = std::filesystem::temp_directory_path() /
               ("norvd-plat-" + std::to_string(os_getpid()) + "-" + std::to_string(n++));
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~tmp_dir()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    tmp_dir(const tmp_dir&) = delete;
    tmp_dir& operator=(const tmp_dir&) = delete;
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
