// Where the configuration reader is: the file and line that every error
// report names, and the depth of nested includes. Only one thread reads a
// configuration at a time, so this is plain process state.
#pragma once
#include <string>

struct reader_state {
    std::string file = "<command line>";
    int line = 0;
    int include_depth = 0;
};

reader_state& config_reader_state();
// Back to "<command line>", line 0, no include open: before a new read.
void config_reader_reset();
