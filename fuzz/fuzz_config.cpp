// The configuration reader over three files made from the input, split at
// zero bytes: the main file, "inc.conf" (for `include inc.conf`) and
// "pw.txt" (for `passwords pw.txt`), all relative to the scratch
// directory, which is the working directory. A read configuration is
// dumped (to nowhere) as `-d` would print it.
#include <cstdio>

#include "config/config.h"
#include "config/reader_state.h"
#include "ftn/hostlist.h"
#include "fuzz_common.h"

namespace {
std::filesystem::path DIR;

// Host names met while the dump completes the nodes (a defnode's "*" is
// the node's name under root-domain) never reach the network: a run would
// wait on the machine's name server instead of reading configurations.
// Half the names resolve, to a loopback address made from the name, so
// that both the found and the unknown paths run.
int offline_resolver(const char* name, std::vector<os_addr>* out)
{
    uint32_t h = 2166136261u;
    for (const char* p = name; *p; ++p) h = (h ^ (unsigned char)*p) * 16777619u;
    if (h & 1) return 1;
    out->push_back(os_addr_from_ipv4(0x7f000000u | ((h >> 8) & 0xffffffu), 0));
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    resolve_set_resolver(offline_resolver);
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
