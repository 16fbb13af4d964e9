// Entry point of norvd-log, the reader of the daemon's binary session log
// and history files.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hist/hist.h"

namespace {

// Turns the options into a list of input files, reads each one whole into memory, then prints the
// records followed by a per-link summary. Records and summary go to standard output as text or
// CSV, while errors and warnings go to standard error. Since printing starts only after every file
// was read, one unreadable file means no output at all, just the reason and status 1.
const char* const usage_text =
    "usage: norvd-log [-c] [-s] [-b binlog] [-i fdinhist] [-o fdouthist]\n"
    "  -b file  a binary session log (binlog)\n"
    "  -i file  a history file of incoming sessions (fdinhist)\n"
    "  -o file  a history file of outgoing sessions (fdouthist)\n"
    "  -c       CSV instead of text\n"
    "  -s       the per-link summary only\n";

int usage(bool asked)
{
    std::fputs(usage_text, asked ? stdout : stderr);
    return asked ? 0 : 1;
}

// One file to read; path points into argv. outgoing is true for -o alone, so a binary log is
// passed with false.
struct input {
    hist_record::kind_t kind;
    bool outgoing;
    const char* path;
};

} // namespace

int main(int argc, char** argv)
{
    bool as_csv = false, summary_only = false;
    std::vector<input> inputs;
    // A file option takes the next argument whatever it looks like: "-b -c" reads a file named
    // "-c". As the last argument it has nothing to take and ends in the usage text.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return usage(true);
        if (a == "-c") as_csv = true;
        else if (a == "-s") summary_only = true;
        else if ((a == "-b" || a == "-i" || a == "-o") && i + 1 < argc)
            inputs.push_back({a == "-b" ? hist_record::BINLOG : hist_record::HISTORY, a == "-o",
                              argv[++i]});
        else return usage(false);
    }
    if (inputs.empty()) return usage(false);

    // all keeps the records in command-line order for the listing. The other two split them by
    // kind for the summary, which falls back to history when the binary logs held no records.
    std::vector<hist_record> all, binlog, history;
    for (const input& in : inputs) {
        std::vector<hist_record> recs;
        size_t trailing = 0;
        std::string why;
        if (!hist_read_file(in.path, in.kind, in.outgoing, &recs, &trailing, &why)) {
            std::fprintf(stderr, "norvd-log: %s\n", why.c_str());
            return 1;
        }
        // Only a warning: the whole records before the tail are still used.
        if (trailing)
            std::fprintf(stderr, "norvd-log: %s: %zu bytes at the end are no whole record, ignored\n",
                         in.path, trailing);
        (in.kind == hist_record::BINLOG ? binlog : history).insert(
            (in.kind == hist_record::BINLOG ? binlog : history).end(), recs.begin(), recs.end());
        all.insert(all.end(), recs.begin(), recs.end());
    }
    if (!summary_only) {
        if (as_csv) std::printf("%s\n", hist_csv_header().c_str());
        for (const hist_record& r : all)
            std::printf("%s\n", (as_csv ? hist_csv_line(r) : hist_text_line(r)).c_str());
        std::printf("\n");
    }
    // Both kinds record the same sessions: the binary log, which counts
    // files and covers both directions, is summed when it is given.
    auto links = hist_summary(binlog.empty() ? history : binlog);
    std::fputs((as_csv ? hist_summary_csv(links) : hist_summary_text(links)).c_str(), stdout);
    return 0;
}
