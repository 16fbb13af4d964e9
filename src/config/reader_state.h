// Where the configuration reader is: the file and line that every error
// report names, and the depth of nested includes. Only one thread reads a
// configuration at a time, so this is plain process state.
#pragma once
#include <map>
#include <string>

struct keyword_row;

struct keyword_place {
    std::string file;
    int line = 0;
};

struct reader_state {
    std::string file = "<command line>";
    int line = 0;
    int include_depth = 0;
    // A check (-n) reads on after a failing line, so that every problem
    // of the files is reported in one run.
    bool check_all = false;
    // Where each keyword that holds one value was first given.
    std::map<const keyword_row*, keyword_place> scalar_seen;
};

reader_state& config_reader_state();
// Back to "<command line>", line 0, no include open: before a new read.
void config_reader_reset();
