// Builds the argument text of the BEGIN line, so the log shows how the
// process was started without a word boundary being lost.
#include "process/argtext.h"

static bool needs_quotes(const char* a) {
    if (*a == '\0') return true;
    for (const unsigned char* p = (const unsigned char*)a; *p; ++p)
        if (*p == ' ' || *p < 0x20 || *p == 0x7f || *p >= 0x80) return true;
    return false;
}

std::string make_arg_text(int argc, char* const* argv) {
    std::string text;
    for (int i = 1; i < argc; ++i) {
        text += ' ';
        if (needs_quotes(argv[i])) text += std::string("\"") + argv[i] + "\"";
        else text += argv[i];
    }
    if (text.size() > 127) text.resize(127);
    return text;
}
