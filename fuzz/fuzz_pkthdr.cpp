// The packet-header check on a received packet's first bytes (the input),
// for a remote presenting a node and a point address; a failed check must
// leave the configured bad extension on the name.
#include <cstring>

#include "config/config.h"
#include "ftn/addr.h"
#include "fuzz_common.h"
#include "inbound/inbound.h"

namespace {
std::filesystem::path DIR;
config* CFG = nullptr;
ftn_addr ADDRS[2];
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("pkthdr");
    CFG = fuzz::read_config(DIR, "domain fidonet " + (DIR / "out").string() + " 2\n"
                            "address 2:5020/9999@fidonet\n"
                            "check-pkthdr all bad\n"
                            "node 2:5020/1 - secret\n");
    if (!addr_parse("2:5020/1@fidonet", &ADDRS[0], CFG)) __builtin_trap();
    if (!addr_parse("2:5020/1.7@fidonet", &ADDRS[1], CFG)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path pkt = DIR / "0000abcd.pkt";
    fuzz::put_file(pkt, data, size);
    char final_path[PATH_BUF];
    std::strcpy(final_path, "/inbound/0000abcd.pkt");
    int ok = verify_packet_header(2, ADDRS, "0000abcd.pkt", pkt.c_str(), final_path, CFG);
    if (ok != (std::strcmp(final_path, "/inbound/0000abcd.pkt") == 0)) __builtin_trap();
    if (!ok && std::strcmp(final_path, "/inbound/0000abcd.bad") != 0) __builtin_trap();
    return 0;
}
