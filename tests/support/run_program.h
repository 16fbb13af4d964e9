// Runs a program to its end for a whole-program test: arguments and extra
// environment, captured standard output and error, the exit code, and a
// deadline after which the program is killed.
#pragma once
#include <string>
#include <vector>

struct run_result {
    int exit_code = -1;      // as the shell reports it (128+n for signal n)
    bool timed_out = false;  // the deadline passed and the program was killed
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

// env entries: "NAME=value" sets NAME for the program, "-NAME" removes it
// from the inherited environment. cwd empty: the caller's directory.
// Standard input is empty.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}, int deadline_seconds = 30,
                       const std::string& cwd = "");
