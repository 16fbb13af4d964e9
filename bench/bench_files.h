// What the benchmark programs lay out on disk: a file with its text, its
// directories made first; a failure ends the program.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "util/files.h"

inline void put(const std::string& path, const std::string& text)
{
    make_parent_path(path.c_str());
    os_file f = os_open(path.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, 0644);
    if (f == OS_BAD_FILE) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (!text.empty()) os_write(f, text.data(), text.size());
    os_close(f);
}
