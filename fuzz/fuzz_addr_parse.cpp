// Address texts as the configuration, the remote's M_ADR and the flow and
// status files give them, against a configuration with domains, an alias
// and a default zone; and the names made from a parsed address.
#include "config/config.h"
#include "ftn/addr.h"
#include "fuzz_common.h"

namespace {
config* CFG = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    std::filesystem::path dir = fuzz::scratch("addr");
    CFG = fuzz::read_config(dir, "domain fidonet " + (dir / "out").string() + " 2\n"
                            "domain othernet " + (dir / "other").string() + " 5\n"
                            "domain fido alias-for fidonet\n"
                            "address 2:5020/9999@fidonet\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::as_text(data, size);
    ftn_addr a;
    addr_clear(&a);
    if (!addr_parse(text.c_str(), &a, CFG)) return 0;
    // No part beyond what records and outbound names can hold.
    for (int32_t part : {a.zone, a.net, a.node, a.point})
        if (part > FTN_PART_MAX) __builtin_trap();
    addr_complete(&a, CFG);
    char buf[PATH_BUF];
    addr_outbound_base(buf, &a, CFG);
    addr_dns_name(buf, &a, CFG);
    // A complete address printed with its point reads back as itself.
    std::string printed = addr_string(a, 1);
    ftn_addr back;
    addr_clear(&back);
    if (a.zone >= 0 && a.net >= 0 && a.node >= 0 && a.point >= 0 && a.domain[0]) {
        if (!addr_parse(printed.c_str(), &back, CFG)) __builtin_trap();
        if (addr_compare(&a, &back) != 0) __builtin_trap();
    }
    addr_in_list("2:*", &a, 1);
    return 0;
}
