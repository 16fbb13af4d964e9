// norvd-freq, the request processor: its own small configuration (the
// directories served and the magic names), the SRIF file the daemon hands
// it, the request list's lines, and the answer as a response list the
// daemon reads. Nothing is served from outside the configured directories
// and magic files, whatever a request names.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// A directory whose files (directly in it) may be requested by name or
// wildcard; with a password only by a request that gives it.
struct freq_dir {
    std::string path;
    std::string password;
};
// A name that stands for one or more files.
struct freq_magic {
    std::string name;
    std::vector<std::string> files;
    std::string password;
};
struct freq_config {
    std::vector<freq_dir> dirs;
    std::vector<freq_magic> magics;
    int max_files = 50;                     // per request list
    int64_t max_bytes = 100LL * 1024 * 1024; // per request list
    std::string log;                        // appended to besides stderr
};

// Reads the configuration; false with "file: line N: reason" in *why.
bool freq_config_read(const char* path, freq_config* cfg, std::string* why);

// What the daemon said about the request (the SRIF lines used here).
struct freq_srif {
    std::string sysop;
    std::vector<std::string> akas;
    std::string request_list;
    std::string response_list;
    bool is_protected = false;
};
bool freq_srif_read(const char* path, freq_srif* out, std::string* why);

// One request line: "name [!password] [+time]".
struct freq_request {
    std::string name;
    std::string password;
    int64_t newer_than = -1;   // +time: only files changed after it
};
// False with the reason when the line asks for nothing servable (a path,
// "..", control characters, a bad +time); empty lines are not requests.
bool freq_request_parse(const std::string& line, freq_request* out, std::string* why);

// Bounds on what is read of a request list.
enum { FREQ_LINES_MAX = 1000, FREQ_LINE_MAX = 255 };

struct freq_result {
    std::vector<std::string> files;   // real paths, in the order found
    int64_t bytes = 0;
    std::vector<std::string> notes;   // what was refused or not found, for the log
};
// Answers one request into *res, within the limits of cfg across res.
void freq_answer(const freq_config& cfg, const freq_request& req, freq_result* res);
// Reads the request list of srif, answers every line and writes the
// response list. False with the reason when the lists cannot be read or
// written.
bool freq_process(const freq_config& cfg, const freq_srif& srif, freq_result* res,
                  std::string* why);
