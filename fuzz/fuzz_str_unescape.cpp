// Names from the remote: unescaping the wire form, wiping what must not
// reach a path, and the escaping that logs and announces names.
#include "fuzz_common.h"
#include "util/str.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::as_text(data, size);
    std::string plain = str_unescape(text.c_str());
    str_wipe(plain);
    for (unsigned char c : plain)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') __builtin_trap();
    // Escaping and unescaping give back the text, whatever the flags.
    for (int flags = 0; flags < 4; ++flags)
        if (str_unescape(str_escape(text.c_str(), flags).c_str()) != text) __builtin_trap();
    return 0;
}
