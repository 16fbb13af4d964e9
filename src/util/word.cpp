// The word tokenizer of the configuration reader and of protocol arguments:
// quotes, backslash escapes, "#" comments and %VAR% expansion.
#include "util/word.h"

#include <cctype>
#include <cstring>

#include "platform/sys.h"

namespace {

bool in_set(const char* set, char c) { return c && strchr(set, c); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the escape after a backslash at p[-1]; returns the stored byte and
// moves p past the escape.
char read_escape(const char*& p) {
    char c = *p++;
    switch (c) {
    case 'E': return 27;
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'x': {
        if (hex_digit(*p) < 0) return 'x';
        unsigned v = 0;
        for (int d; (d = hex_digit(*p)) >= 0; ++p) v = v * 16 + (unsigned)d;
        return (char)(v & 0xff);
    }
    default:
        break;
    }
    if (c >= '0' && c <= '9') {
        // Octal by intent, but 8 and 9 are taken as their own values.
        unsigned v = (unsigned)(c - '0');
        for (; *p >= '0' && *p <= '9'; ++p) v = v * 8 + (unsigned)(*p - '0');
        return (char)(v & 0xff);
    }
    return c;
}

// Expands the variable reference after a '%' at p[-1] into w.
void expand_variable(const char*& p, std::string& w) {
    char name[257];
    size_t len = 0;
    for (; *p && *p != '%' && !isspace((unsigned char)*p); ++p)
        if (len < 256) name[len++] = (char)toupper((unsigned char)*p);
    name[len] = '\0';
    if (*p) ++p;
    if (const char* value = os_getenv(name)) w += value;
}

} // namespace

std::optional<std::string> get_word(const char* text, int n, int flags,
                                    const char* delimiters, const char* skip) {
    if (!text || n < 1) return std::nullopt;
    if (!delimiters) delimiters = "";
    if (!skip) skip = "";
    const bool comments = flags & GW_COMMENT;
    const char* p = text;
    bool quoted = false;
    for (int i = 1;; ++i) {
        while (in_set(skip, *p)) ++p;
        if (!*p || (comments && !quoted && *p == '#')) return std::nullopt;

        std::string w;
        bool at_delimiter = false;
        bool at_line_end = false;
        while (*p) {
            char c = *p;
            if (c == '\n' || c == '\r') {
                at_delimiter = in_set(delimiters, c);
                at_line_end = !at_delimiter;
                break;
            }
            if (!quoted && in_set(delimiters, c)) {
                at_delimiter = true;
                break;
            }
            if (!quoted && comments && c == '#') break;
            ++p;
            if (c == '"') {
                quoted = !quoted;
            } else if (c == '\\' && !(flags & GW_NOESCAPE)) {
                // A backslash as the last character of the text stands for itself.
                w += *p ? read_escape(p) : '\\';
            } else if (c == '%' && (flags & GW_ENV)) {
                if (*p == '%') {
                    w += '%';
                    ++p;
                } else {
                    expand_variable(p, w);
                }
            } else {
                w += c;
            }
        }
        if (i == n) return w;
        // A line end that is no delimiter ends the text; stepping over
        // nothing there would give empty words without end.
        if (at_line_end) return std::nullopt;
        if (at_delimiter) ++p;
    }
}
