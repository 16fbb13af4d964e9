// What every fuzz target shares: a quiet log whose fatal lines count as
// findings, a scratch directory in memory-backed storage, and small file
// helpers. Inputs are the bytes of one test case; nothing here keeps
// state between cases except the scratch directory itself.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "platform/sys.h"

namespace fuzz {

// Lines are formatted (a hook is set, so the text of every line is built
// and its escaping runs) and then dropped.
// NORVD_FUZZ_LOG=1 prints them instead, with the time, to look into a case.
inline int drop_line(char* msg, size_t, int* level)
{
    static const bool show = std::getenv("NORVD_FUZZ_LOG") != nullptr;
    if (show) std::fprintf(stderr, "%llu [%d] %s\n", (unsigned long long)os_monotonic_ms(), *level, msg);
    return 0;
}
// A fatal line reached from fuzzed input is a finding: stop with a crash
// so that libFuzzer keeps the input.
inline void fatal_exit(int) { std::abort(); }

inline void quiet_log()
{
    log_set_hook(drop_line);
    log_set_exit(fatal_exit);
}

inline std::filesystem::path& scratch_path()
{
    static std::filesystem::path p;
    return p;
}
inline void remove_scratch()
{
    std::error_code ec;
    if (!scratch_path().empty()) std::filesystem::remove_all(scratch_path(), ec);
}

// A fresh directory for this process, in /dev/shm when there is one;
// removed when the process exits normally.
inline std::filesystem::path scratch(const char* what)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path dir = base / ("norvd-fuzz-" + std::string(what) + "-" + std::to_string(os_getpid()));
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    scratch_path() = dir;
    std::atexit(remove_scratch);
    return dir;
}

// The input as a zero-terminated string, cut at its first zero byte.
inline std::string as_text(const uint8_t* data, size_t size)
{
    std::string s(reinterpret_cast<const char*>(data), size);
    return s.substr(0, s.find('\0'));
}

inline void put_file(const std::filesystem::path& p, const void* data, size_t n)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), (std::streamsize)n);
}
inline void put_file(const std::filesystem::path& p, const std::string& text)
{
    put_file(p, text.data(), text.size());
}

// Empties dir (keeps the directory).
inline void clear_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove_all(e.path(), ec);
}

// The fixed configuration of a target: text written to dir/norvd.conf and
// read; a configuration that does not read is the harness's own fault.
inline config* read_config(const std::filesystem::path& dir, const std::string& text)
{
    put_file(dir / "norvd.conf", text);
    config* cfg = new config;
    if (!config_read_file(cfg, (dir / "norvd.conf").c_str())) __builtin_trap();
    return cfg;
}

} // namespace fuzz
