// The word tokenizer as the configuration reader and the protocol parsers
// call it: every flag combination (taken from the first byte), the reader's
// white-space delimiters and a comma list's.
#include <cstring>

#include "fuzz_common.h"
#include "util/word.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const int flags = data[0] & (GW_ENV | GW_COMMENT | GW_NOESCAPE);
    // Long enough for every construct, short enough to walk every word.
    const std::string text = fuzz::as_text(data + 1, size - 1).substr(0, 512);
    static const char* const sets[][2] = {{" \t\n\r", " \t\n\r"}, {",;", ""}, {"", ""}};
    for (const auto& set : sets) {
        // Every word takes at least one character or one delimiter, so a
        // text has at most one word more than it has characters: callers
        // that walk all words must come to an end.
        const int most = (int)text.size() + 1;
        int n = 1;
        while (n <= most + 1 && get_word(text.c_str(), n, flags, set[0], set[1])) ++n;
        if (n > most + 1) __builtin_trap();
    }
    return 0;
}
