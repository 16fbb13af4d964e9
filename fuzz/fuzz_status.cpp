// ".stc" link status files as the outbound scan meets them: the input is
// the file; a status item made from it is queued, sized and freed.
#include "config/config.h"
#include "ftn/addr.h"
#include "fuzz_common.h"
#include "outbound/queue.h"

namespace {
std::filesystem::path DIR;
config* CFG = nullptr;
ftn_addr ADDR;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("status");
    CFG = fuzz::read_config(DIR, "domain fidonet " + (DIR / "out").string() +
                            " 2\naddress 2:5020/9999@fidonet\n"
                            "node 2:5020/1 - secret -nd\n");
    if (!addr_parse("2:5020/1@fidonet", &ADDR, CFG)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::filesystem::path stc = DIR / "139c0001.stc";
    fuzz::put_file(stc, data, size);
    queue_item* q = queue_add_file(nullptr, stc.c_str(), &ADDR, 'f', 0, 's', CFG);
    int64_t mail = 0, files = 0;
    queue_sizes(q, &mail, &files);
    queue_next(q, &ADDR, 1);
    queue_free(q);
    return 0;
}
