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

namespace {

// The tokenizer's position in a text: where the next word starts and
// whether a quote is still open there.
struct word_cursor {
    const char* p;
    bool quoted = false;
    // The last word ended at a line end that is neither a delimiter nor
    // skipped: the text ends there, or every later word would be the same
    // empty one.
    bool ended = false;
};

// Reads the next word; false when the text holds no more. Each call goes
// on from where the last ended, so a list is read in one pass.
bool next_word(word_cursor& c, int flags, const char* delimiters, const char* skip,
               std::string& w) {
    const bool comments = flags & GW_COMMENT;
    const char*& p = c.p;
    if (c.ended) return false;
    while (in_set(skip, *p)) ++p;
    if (!*p || (comments && !c.quoted && *p == '#')) return false;

    w.clear();
    bool at_delimiter = false;
    while (*p) {
        char ch = *p;
        if (ch == '\n' || ch == '\r') {
            at_delimiter = in_set(delimiters, ch);
            c.ended = !at_delimiter && !in_set(skip, ch);
            break;
        }
        if (!c.quoted && in_set(delimiters, ch)) {
            at_delimiter = true;
            break;
        }
        if (!c.quoted && comments && ch == '#') break;
        ++p;
        if (ch == '"') {
            c.quoted = !c.quoted;
        } else if (ch == '\\' && !(flags & GW_NOESCAPE)) {
            // A backslash as the last character of the text stands for itself.
            w += *p ? read_escape(p) : '\\';
        } else if (ch == '%' && (flags & GW_ENV)) {
            if (*p == '%') {
                w += '%';
                ++p;
            } else {
                expand_variable(p, w);
            }
        } else {
            w += ch;
        }
    }
    if (at_delimiter) ++p;
    return true;
}

} // namespace

std::optional<std::string> get_word(const char* text, int n, int flags,
                                    const char* delimiters, const char* skip) {
    if (!text || n < 1) return std::nullopt;
    word_cursor c{text};
    std::string w;
    for (int i = 1;; ++i) {
        if (!next_word(c, flags, delimiters ? delimiters : "", skip ? skip : "", w))
            return std::nullopt;
        if (i == n) return w;
    }
}

std::vector<std::string> get_words(const char* text, int flags, const char* delimiters,
                                   const char* skip, size_t max_words) {
    std::vector<std::string> out;
    if (!text) return out;
    word_cursor c{text};
    std::string w;
    while (out.size() < max_words) {
        if (!next_word(c, flags, delimiters ? delimiters : "", skip ? skip : "", w)) break;
        out.push_back(w);
    }
    return out;
}
