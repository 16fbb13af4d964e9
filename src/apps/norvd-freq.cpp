// Entry point of norvd-freq, the request processor the daemon runs for a
// received request list: norvd-freq <configuration> <SRIF file>.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "freq/freq.h"
#include "platform/clock.h"
#include "util/str.h"

namespace {

// Reads the configuration, then the request file, and hands both to freq_process, whose notes,
// files and totals are reported through say. A step that fails leaves its reason in why, which is
// printed before the program ends with status 1. Messages go to standard error and, once main has
// opened the configured log, to that file too, so the configuration must be read first.
const char* const usage_text =
    "usage: norvd-freq config srif\n"
    "  config   norvd-freq's configuration (dir, magic, max-files, max-bytes, log)\n"
    "  srif     the SRIF file norvd wrote for the request (*S of the exec line)\n";

std::FILE* log_file = nullptr;

void say(const std::string& line)
{
    std::fprintf(stderr, "norvd-freq: %s\n", line.c_str());
    if (log_file) {
        struct tm lt = {};
        time_local(time_now(), &lt);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%d %b %H:%M:%S", &lt);
        std::fprintf(log_file, "%s %s\n", stamp, line.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Help is a single argument, so it falls into the count check below: same text, but on
    // standard output and with status 0.
    bool help = argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
    if (argc != 3) {
        std::fputs(usage_text, help ? stdout : stderr);
        return help ? 0 : 1;
    }
    freq_config cfg;
    std::string why;
    if (!freq_config_read(argv[1], &cfg, &why)) {
        say(why);
        return 1;
    }
    if (!cfg.log.empty()) {
        log_file = std::fopen(cfg.log.c_str(), "a");
        // log_file is null here, so this reaches standard error only; the request is still
        // processed.
        if (!log_file) say(cfg.log + ": cannot be opened for appending");
    }
    freq_srif srif;
    if (!freq_srif_read(argv[2], &srif, &why)) {
        say(why);
        return 1;
    }
    std::string who = srif.akas.empty() ? "an unknown address" : str_printable(srif.akas[0].c_str());
    if (!srif.sysop.empty()) who += " (" + str_printable(srif.sysop.c_str()) + ")";
    freq_result res;
    bool ok = freq_process(cfg, srif, &res, &why);
    // Notes are reported before ok is tested, so a failed request shows its notes too.
    for (const std::string& n : res.notes) say("request from " + who + ": " + n);
    if (!ok) {
        say(why);
        return 1;
    }
    for (const std::string& f : res.files) say("request from " + who + ": sending " + f);
    say("request from " + who + ": " + std::to_string(res.files.size()) + " file(s), " +
        std::to_string(res.bytes) + " bytes");
    if (log_file) std::fclose(log_file);
    return 0;
}
