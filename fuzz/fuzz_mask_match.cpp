// Mask matching as file, skip and address masks use it: the input is a
// mask, a zero byte and a name; both cases of the case switch.
#include <cstring>

#include "fuzz_common.h"
#include "platform/mask.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string mask = all.substr(0, cut);
    std::string name = cut == std::string::npos ? std::string() : fuzz::as_text(data + cut + 1, size - cut - 1);
    bool exact = mask_match(mask.c_str(), name.c_str(), false);
    bool any_case = mask_match(mask.c_str(), name.c_str(), true);
    // What matches exactly also matches without regard to case.
    if (exact && !any_case) __builtin_trap();
    // Every name matches "*", and a mask without wild cards matches itself.
    if (!mask_match("*", name.c_str(), false)) __builtin_trap();
    if (mask.find_first_of("*?[\\") == std::string::npos && !mask_match(mask.c_str(), mask.c_str(), false))
        __builtin_trap();
    return 0;
}
