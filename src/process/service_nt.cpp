// NT service state shared by every backend and the stored-argument
// builder, which the Win9x pseudo-services use as well. The entry points
// are in win32_service_nt.cpp (the service control manager) and
// posix_service.cpp (a system without one).
#include "process/service.h"

#include <cstring>

#include "process/getopt.h"

char service_key_name[SERVICE_KEY_BUF] = "norvd-service";
int service_mode = 0;

// Service commands are not repeated when the service starts.
static bool dropped_letter(int c) {
    return c == 'i' || c == 'u' || c == 't';
}

std::vector<std::string> make_service_args(const char* program_path, int argc,
                                           char* const* argv, const char* optstring) {
    std::vector<std::string> out;
    out.emplace_back(program_path);

    // The scanner state belongs to parse_args; a rebuild scans afresh and
    // reports nothing, the command line was checked when it was parsed.
    int saved_print = getopt_print;
    getopt_print = 0;
    getopt_reset();

    std::string cur = "-";
    int cur_word = -1;
    int last_used = 0;  // the last word taken by an option or its argument
    auto flush = [&]() {
        if (cur.size() > 1) out.push_back(cur);
        cur = "-";
    };
    int c;
    while ((c = getopt_next(argc, argv, optstring)) != -1) {
        if (getopt_word != cur_word) {
            flush();
            cur_word = getopt_word;
        }
        last_used = getopt_index - 1;
        if (strcmp(argv[getopt_word], "-") == 0) continue;  // a lone "-" carries no letter
        if (c == '?' && getopt_opt != '?') continue;        // unknown or incomplete
        if (dropped_letter(getopt_opt)) continue;
        cur += (char)getopt_opt;
        if (getopt_arg == nullptr) continue;
        if (getopt_index == getopt_word + 1) {
            cur += getopt_arg;
        } else {
            flush();
            out.emplace_back(getopt_arg);
        }
    }
    flush();
    int rest = getopt_index;
    // Keep an explicit end of options, so a configuration name that starts
    // with "-" is read back the same way.
    if (rest - 1 > last_used && rest - 1 >= 1 && rest - 1 < argc &&
        strcmp(argv[rest - 1], "--") == 0)
        out.emplace_back("--");
    for (int i = rest; i < argc; ++i) out.emplace_back(argv[i]);

    getopt_print = saved_print;
    return out;
}
