// The configuration reader over three files made from the input, split at
// zero bytes: the main file, "inc.conf" (for `include inc.conf`) and
// "pw.txt" (for `passwords pw.txt`), all relative to the scratch
// directory, which is the working directory. A read configuration is
// dumped (to nowhere) as `-d` would print it.
#include <cstdio>

#include "config/config.h"
#include "config/reader_state.h"
#include "fuzz_common.h"

namespace {
std::filesystem::path DIR;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("config");
    std::filesystem::current_path(DIR);
    if (!std::freopen("/dev/null", "w", stdout)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string all(reinterpret_cast<const char*>(data), size);
    std::string part[3];
    size_t at = 0;
    for (int i = 0; i < 3 && at <= all.size(); ++i) {
        size_t end = i < 2 ? all.find('\0', at) : std::string::npos;
        if (end == std::string::npos) end = all.size();
        part[i] = all.substr(at, end - at);
        at = end + 1;
    }
    // Our own address comes first: a node line before it is a fatal
    // configuration error by design, which would end the run.
    fuzz::put_file(DIR / "main.conf", "domain fidonet out 2\naddress 2:5020/9999@fidonet\n" + part[0]);
    fuzz::put_file(DIR / "inc.conf", part[1]);
    fuzz::put_file(DIR / "pw.txt", part[2]);
    config cfg;
    config_reader_reset();
    if (config_read_file(&cfg, "main.conf")) config_dump(&cfg);
    return 0;
}
