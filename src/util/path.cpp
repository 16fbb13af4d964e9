// Checked path joining, and fitting a file name to a length.
#include "util/path.h"

#include <cstring>

#include "log/log.h"

namespace {

// The terminating NUL is not counted, so callers test the sum with > against a character limit but
// with >= against a buffer size.
size_t joined_length(std::initializer_list<std::string_view> pieces)
{
    size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    return n;
}

// Gives false on every call, so a failing join can log and return in one statement. A piece need
// not end in NUL, hence the explicit precision; an empty list logs an empty name.
bool too_long(std::initializer_list<std::string_view> pieces)
{
    std::string_view first = pieces.size() ? *pieces.begin() : std::string_view();
    Log(1, "path too long: %.*s...", (int)first.size(), first.data());
    return false;
}

} // namespace

bool path_join(char* out, size_t cap, std::initializer_list<std::string_view> pieces)
{
    size_t n = joined_length(pieces);
    // With cap 0 not even the terminator fits, so out must stay untouched.
    if (cap == 0) return too_long(pieces);
    // One byte is kept for the NUL: cap 8 takes at most 7 characters.
    if (n > PATH_MAX_CHARS || n >= cap) {
        out[0] = 0;
        return too_long(pieces);
    }
    char* p = out;
    for (std::string_view piece : pieces) {
        std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    }
    *p = 0;
    return true;
}

bool path_join(std::string* out, std::initializer_list<std::string_view> pieces)
{
    if (joined_length(pieces) > PATH_MAX_CHARS) {
        out->clear();
        return too_long(pieces);
    }
    // The pieces must not view *out itself, since its text is dropped before they are appended.
    out->clear();
    for (std::string_view piece : pieces) out->append(piece);
    return true;
}

std::string fit_file_name(const std::string& name, const std::string& suffix, size_t room) {
    // Equality is refused too, so at least one character is left for the name.
    if (room <= suffix.size()) return "";
    // A leading dot starts the name, not an extension.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    std::string stem = name.substr(0, dot), ext = name.substr(dot);
    if (stem.size() + suffix.size() + ext.size() > room) {
        if (suffix.size() + ext.size() < room) {
            // "abcdef.txt" with "_1" and room 10 leaves 10 - 2 - 4 = 4 characters of stem:
            // "abcd_1.txt".
            stem.resize(room - suffix.size() - ext.size());
        } else {
            // Cuts the whole name, so part of the extension may survive: "a.html" with "_1" and
            // room 6 gives "a.ht_1".
            stem = name.substr(0, room - suffix.size());
            ext.clear();
        }
    }
    return stem + suffix + ext;
}
