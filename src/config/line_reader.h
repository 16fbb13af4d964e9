// Reads configuration text files line by line in pieces of bounded length.
#pragma once
#include <cstdio>
#include <string>

// Longest piece of a line; a longer line is returned in several pieces.
constexpr size_t CONFIG_LINE_MAX = 1024;

// The next piece (at most CONFIG_LINE_MAX characters, without its line
// feed) into out; false at the end of the file.
// *more (when given) tells whether the line goes on in the next piece.
bool read_line_piece(FILE* f, std::string& out, bool* more = nullptr);
