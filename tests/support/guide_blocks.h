// The guide's worked examples as tests read them: the indented block after
// a "<!-- tested by <test file>: <name> -->" marker of docs/guide.md, and
// the guide's system paths moved below a throw-away root.
#pragma once
#include <cstring>
#include <sstream>
#include <string>

#include "support/daemon.h"

namespace norvd_test {

// The indented block after the guide's marker line for name, without its
// indentation; "" when the guide has no such block. test names the test
// file the marker names ("tests/e2e/tosser_test.cpp").
inline std::string guide_block(const std::string& test, const std::string& name)
{
    std::istringstream in(read_file(std::string(NORVD_SOURCE_DIR) + "/docs/guide.md"));
    const std::string marker = "<!-- tested by " + test + ": " + name + " -->";
    std::string line;
    while (std::getline(in, line))
        if (line.find(marker) != std::string::npos) break;
    if (!in) return "";
    std::string block, indent, blanks;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!indent.empty()) blanks += "\n";
            continue;
        }
        size_t n = line.find_first_not_of(' ');
        if (indent.empty()) {
            // The marker sits at the indentation of the text around the block.
            if (n < 4) return "";
            indent.assign(n, ' ');
        }
        if (line.compare(0, indent.size(), indent) != 0) break;
        block += blanks + line.substr(indent.size()) + "\n";
        blanks.clear();
    }
    return block;
}

// The guide's system paths (/var/spool/norvd, /var/log/norvd, /etc/norvd,
// /srv/fido) moved below root.
inline std::string rooted(const std::string& text, const std::string& root)
{
    static const char* const prefixes[] = {"/var/spool/norvd", "/var/log/norvd", "/etc/norvd",
                                           "/srv/fido"};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool moved = false;
        for (const char* p : prefixes) {
            if (text.compare(i, std::strlen(p), p) == 0) {
                out += root + p;
                i += std::strlen(p);
                moved = true;
                break;
            }
        }
        if (!moved) out += text[i++];
    }
    return out;
}

} // namespace norvd_test
