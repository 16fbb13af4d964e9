// Shell-style mask matching for file masks, no-log masks and every other
// mask of the configuration: "?", "*", classes with ranges and "!", and
// backslash escapes.
#include "platform/mask.h"

#include <cctype>

namespace {

bool same_char(char a, char b, bool ignore_case) {
    if (ignore_case)
        return tolower((unsigned char)a) == tolower((unsigned char)b);
    return a == b;
}

// The closing bracket of a class whose body starts at p, or nullptr when the
// class is never closed (then "[" is an ordinary character).
const char* class_end(const char* p) {
    if (*p == '!') ++p;
    for (; *p; ++p) {
        if (*p == '\\' && p[1]) ++p;
        else if (*p == ']') return p;
    }
    return nullptr;
}

// Classes compare exactly, whatever ignore_case says.
bool class_has(const char* p, const char* end, unsigned char c) {
    while (p < end) {
        unsigned char lo = (unsigned char)*p;
        if (lo == '\\' && p + 1 < end) lo = (unsigned char)*++p;
        ++p;
        if (p + 1 < end && *p == '-') {
            const char* h = p + 1;
            unsigned char hi = (unsigned char)*h;
            if (hi == '\\' && h + 1 < end) hi = (unsigned char)*++h;
            p = h + 1;
            if (lo <= c && c <= hi) return true;
        } else if (lo == c) {
            return true;
        }
    }
    return false;
}

// Matches the one mask element at m (anything but "*") against c; on success
// *next is the mask after that element.
bool element_matches(const char* m, char c, bool ignore_case, const char** next) {
    switch (*m) {
    case '?':
        *next = m + 1;
        return true;
    case '[': {
        const char* end = class_end(m + 1);
        if (!end) break;
        bool negate = m[1] == '!';
        const char* body = m + 1 + (negate ? 1 : 0);
        *next = end + 1;
        return class_has(body, end, (unsigned char)c) != negate;
    }
    case '\\':
        if (m[1]) {
            *next = m + 2;
            return m[1] == c;
        }
        break;
    }
    *next = m + 1;
    return same_char(*m, c, ignore_case);
}

} // namespace

// Backtracks only to the latest "*": an earlier star can never do better
// than a later one, so the result equals trying every position for every
// star while staying linear in practice.
bool mask_match(const char* mask, const char* name, bool ignore_case) {
    if (!mask || !name) return false;
    const char* m = mask;
    const char* n = name;
    const char* star_m = nullptr;
    const char* star_n = nullptr;
    for (;;) {
        if (*m == '*') {
            while (*m == '*') ++m;
            if (!*m) return true;
            star_m = m;
            star_n = n;
            continue;
        }
        if (!*m) {
            if (!*n) return true;
        } else if (*n) {
            const char* next;
            if (element_matches(m, *n, ignore_case, &next)) {
                m = next;
                ++n;
                continue;
            }
        }
        if (!star_m || !*star_n) return false;
        m = star_m;
        n = ++star_n;
    }
}
