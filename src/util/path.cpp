// Checked path joining.
#include "util/path.h"

#include <cstring>

#include "log/log.h"

namespace {

// Joins path pieces into a char buffer or a std::string, adding no separators. Both forms measure
// the total first, so a path that is too long yields an empty result, a log line and false, never
// a shortened path that could name another file.
size_t joined_length(std::initializer_list<std::string_view> pieces)
{
    size_t n = 0;
    for (std::string_view p : pieces) n += p.size();
    return n;
}

// Always returns false, so that callers can log and fail in one statement. Just the first piece is
// logged, with an explicit length because a string_view need not end in a zero.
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
    // With no room even for the terminating zero, out must not be touched.
    if (cap == 0) return too_long(pieces);
    // n excludes the zero, hence >=: a cap of 10 takes 9 characters and refuses 10.
    if (n > PATH_MAX_CHARS || n >= cap) {
        out[0] = 0;
        return too_long(pieces);
    }
    char* p = out;
    for (std::string_view piece : pieces) {
        // No piece may lie inside out, as memcpy does not allow overlap.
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
    // Emptied before the pieces are read, so none of them may be a view of *out.
    out->clear();
    for (std::string_view piece : pieces) out->append(piece);
    return true;
}
