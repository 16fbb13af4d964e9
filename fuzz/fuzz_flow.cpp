// Flow files as a tosser leaves them: the input is the file. Every line
// with work is read; then a file named in it is removed from the spool
// (marked done in place), after which no line may still name it.
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "fuzz_common.h"
#include "outbound/flow.h"
#include "util/path.h"

namespace {
std::filesystem::path DIR;
config* CFG = nullptr;
std::string TARGET;

// The paths of the lines with work left.
std::vector<std::string> live_lines(const std::filesystem::path& flow)
{
    std::vector<std::string> out;
    FILE* f = std::fopen(flow.c_str(), "rb");
    if (!f) return out;
    char path[PATH_BUF];
    char action = 0;
    for (int n = 0; n < 100000 && read_flow_line(path, &action, f); ++n) out.push_back(path);
    std::fclose(f);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("flow");
    CFG = fuzz::read_config(DIR, "domain fidonet " + (DIR / "out").string() +
                            " 2\naddress 2:5020/9999@fidonet\n");
    // The seeds name this path; the fuzzer keeps it in lines it mutates.
    TARGET = "/tmp/norvd-fuzz-flow/file.pkt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::filesystem::path flow = DIR / "139c0001.flo";
    fuzz::put_file(flow, data + 1, size - 1);
    live_lines(flow);
    // No action: nothing outside the scratch tree is touched.
    std::string kill_later;
    remove_from_spool(nullptr, flow.c_str(), TARGET.c_str(), (data[0] & 1) ? 's' : 0, &kill_later,
                      CFG);
    for (const std::string& p : live_lines(flow))
        if (p == TARGET) __builtin_trap();
    return 0;
}
