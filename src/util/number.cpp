// Plain decimal numbers, checked for form, overflow and range in one place.
#include "util/number.h"

#include <string_view>

std::optional<int64_t> parse_decimal(std::string_view text, int64_t low, int64_t high,
                                     const char** why) {
    const char* dummy = nullptr;
    const char** reason = why ? why : &dummy;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) {
        *reason = "invalid";
        return std::nullopt;
    }
    // Accumulated towards the sign so that INT64_MIN itself can be read.
    int64_t v = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') {
            *reason = "invalid";
            return std::nullopt;
        }
        int d = c - '0';
        if (overflow) continue;
        if (negative) {
            if (v < (INT64_MIN + d) / 10) overflow = true;
            else v = v * 10 - d;
        } else {
            if (v > (INT64_MAX - d) / 10) overflow = true;
            else v = v * 10 + d;
        }
    }
    if (overflow) {
        *reason = negative ? "too small" : "too large";
        return std::nullopt;
    }
    if (v < low) {
        *reason = "too small";
        return std::nullopt;
    }
    if (v > high) {
        *reason = "too large";
        return std::nullopt;
    }
    *reason = nullptr;
    return v;
}

std::string_view leading_decimal(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) at++;
    size_t end = at;
    if (end < text.size() && (text[end] == '-' || text[end] == '+')) end++;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    return text.substr(at, end - at);
}

int64_t parse_leading_decimal(std::string_view text, int64_t low, int64_t high) {
    std::string_view number = leading_decimal(text);
    const char* why = nullptr;
    if (auto v = parse_decimal(number, low, high, &why)) return *v;
    // No digits at all reads as 0; digits beyond the range as its bound.
    if (std::string_view(why) == "invalid") return 0;
    return std::string_view(why) == "too small" ? low : high;
}

std::optional<uint64_t> parse_hex(std::string_view text, uint64_t high) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
        else return std::nullopt;
        if (d > high || v > (high - d) / 16) return std::nullopt;
        v = v * 16 + d;
    }
    return v;
}
