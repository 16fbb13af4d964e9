// Regular expressions for console log lines in death-test expectations.
#pragma once
#include <string>

// The text with every extended-regex metacharacter escaped.
inline std::string re_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A whole stderr consisting of one fatal console line with this message
// (standard error is a pipe here: a plain line, no terminal frame).
inline std::string fatal_line_re(const std::string& message) {
    return "^! [0-9]{2}:[0-9]{2} \\[[0-9]+\\] " + re_escape(message) + "\n$";
}
