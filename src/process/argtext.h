// The command line as shown in the BEGIN line of the log.
#pragma once
#include <string>

// Each argument after the program name preceded by a space; an empty one,
// or one with a space, a control character or a byte of 0x80 or above, in
// double quotes. Cut at 127 characters.
std::string make_arg_text(int argc, char* const* argv);
