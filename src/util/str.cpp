// Bounded string copies, case helpers, the wire escaping of file names and
// the wiping of characters that must never reach a local path.
#include "util/str.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "log/log.h"

void str_copy_n(char* dst, const char* src, size_t n) {
    // A buffer of no bytes cannot take even the terminator, so nothing is written.
    if (n == 0) return;
    size_t i = 0;
    for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
    dst[i] = '\0';
}

// n is the size of the whole dst buffer, not the room left: with "ab" in dst and n 5, str_copy_n
// gets 3 and adds at most two characters.
void str_cat_n(char* dst, const char* src, size_t n) {
    size_t len = 0;
    while (len < n && dst[len]) ++len;
    // No NUL within n bytes means there is no end to append at; dst stays as it is.
    if (len >= n) return;
    str_copy_n(dst + len, src, n - len);
}

int str_icmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        // tolower is defined only for unsigned char values and EOF, so a negative char must be
        // cast first.
        int ca = tolower((unsigned char)*a);
        int cb = tolower((unsigned char)*b);
        if (ca != cb || !ca) return ca - cb;
    }
}

void str_upper(char* s) {
    for (; *s; ++s) *s = (char)toupper((unsigned char)*s);
}

void str_lower(char* s) {
    for (; *s; ++s) *s = (char)tolower((unsigned char)*s);
}

std::string str_replace_all(const std::string& s, const char* what, const char* with) {
    size_t wlen = strlen(what);
    // An empty pattern would match everywhere without moving i, and the loop would not end.
    if (wlen == 0) return s;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        if (s.size() - i >= wlen) {
            size_t k = 0;
            while (k < wlen && tolower((unsigned char)s[i + k]) == tolower((unsigned char)what[k]))
                ++k;
            if (k == wlen) {
                out += with;
                // Goes on behind the match, so matches do not overlap and inserted text is not
                // searched again: "aaa" with "aa" to "b" gives "ba".
                i += wlen;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// The words point into text, which must outlive them. Text after the last wanted word is ignored;
// on failure the words found so far stay set and text stays cut.
int split_words(int count, char** words, char* text, const char* name) {
    char* p = text;
    for (int i = 0; i < count; ++i) {
        while (*p && isspace((unsigned char)*p)) ++p;
        if (!*p) {
            Log(1, "%s: cannot parse args", name);
            return 0;
        }
        words[i] = p;
        while (*p && !isspace((unsigned char)*p)) ++p;
        // At the end of text p stays on the NUL, so a further round finds no word instead of
        // reading on.
        if (*p) *p++ = '\0';
    }
    return 1;
}

namespace {
// str_escape up to limit bytes of output; *cut tells whether text went on.
std::string escape_upto(const char* text, int flags, size_t limit, bool* cut) {
    std::string out;
    *cut = false;
    for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
        // The backslash is escaped whatever the flags, so that str_unescape can tell an escape
        // from literal text.
        bool esc = *p == '\\' || ((flags & 1) && (*p < 0x20 || *p == 0x7f)) ||
                   ((flags & 2) && isspace(*p)) || ((flags & 4) && *p > 0x7f);
        // Tested before appending, so an escape goes in whole or not at all: with limit 5, "ab"
        // and a backslash need 2 + 4 = 6, and the output ends at "ab".
        if (out.size() + (esc ? 4 : 1) > limit) {
            *cut = true;
            break;
        }
        if (esc) {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", *p);
            out += hex;
        } else {
            out += (char)*p;
        }
    }
    return out;
}
} // namespace

std::string str_escape(const char* text, int flags) {
    bool cut;
    return escape_upto(text, flags, std::string::npos, &cut);
}

std::string str_printable(const char* text) { return str_escape(text, 1 | 4); }

std::string str_printable_cut(const char* text, size_t limit) {
    bool cut;
    std::string out = escape_upto(text, 1 | 4, limit, &cut);
    // The mark comes on top of limit: the result can be 8 bytes longer.
    if (cut) out += "...[cut]";
    return out;
}

namespace {
// The NUL gives -1 as well, which keeps str_unescape from reading past the end of a text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
} // namespace

std::string str_unescape(const char* text) {
    std::string out;
    for (const char* p = text; *p;) {
        if (*p == '\\') {
            // Both forms are taken: \x41 and \41 each give "A".
            const char* h = p[1] == 'x' ? p + 2 : p + 1;
            int hi = hex_value(h[0]);
            // The second digit is read only after a valid first one, as h[0] may already be the
            // terminator.
            int lo = hi >= 0 ? hex_value(h[1]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += (char)(hi * 16 + lo);
                p = h + 2;
                continue;
            }
        }
        // A backslash without two hex digits is copied as it stands, and the characters after it
        // are read as ordinary text.
        out += *p++;
    }
    return out;
}

bool str_same_secret(const char* given, const char* secret) {
    size_t lg = strlen(given), ls = strlen(secret);
    // Without the length in diff, "a" would pass for "ab", because only the characters of given
    // are compared.
    unsigned diff = lg != ls;
    for (size_t i = 0; i < lg; ++i) {
        // Past the secret's end the comparison goes on against its first
        // byte, so the loop's length is the presented text's alone.
        size_t j = i < ls ? i : 0;
        diff |= (unsigned char)given[i] ^ (unsigned char)secret[j];
    }
    return diff == 0;
}

namespace {
// Taking an unsigned char keeps bytes above 0x7f from turning negative and counting as control
// characters.
bool wiped(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':';
}
} // namespace

void str_wipe(char* text) {
    for (; *text; ++text)
        if (wiped((unsigned char)*text)) *text = '_';
}

// Also wipes embedded NUL bytes, which an unescaped name can carry.
void str_wipe(std::string& text) {
    for (char& c : text)
        if (wiped((unsigned char)c)) c = '_';
}

// Unlike base_name, this does not take ':' as a separator.
const char* last_slash(const char* path) {
    const char* last = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') last = p;
    return last;
}

// The result points into path and is never null: "dir/" gives the empty string at its end,
// "C:file" gives "file".
const char* base_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
    return base;
}
