// Numbers in the remote's messages, all read by parse_decimal.
#include "protocol/numbers.h"

#include <cstring>

#include "util/number.h"

bool wire_number(const char* w, int64_t* out)
{
    // parse_decimal takes a sign; a wire number has none.
    if (*w < '0' || *w > '9') return false;
    std::optional<int64_t> v = parse_decimal(w, 0, INT64_MAX);
    if (!v) return false;
    *out = *v;
    return true;
}

const char* time_parse_error(const char* w)
{
    std::string_view number = leading_decimal(w);
    const char* why = nullptr;
    if (parse_decimal(number, INT64_MIN, INT64_MAX, &why) || std::strcmp(why, "invalid") == 0)
        return nullptr;
    return number[0] == '-' ? "Out of range: number too small" : "Out of range: number too big";
}
