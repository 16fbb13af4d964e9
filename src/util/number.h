// The one reader of plain decimal numbers: configuration values, protocol
// fields, stored records and option values all go through it. Hexadecimal
// digits of outbound names have their own small reader beside it.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// The whole of `text` read as a decimal integer: an optional '+' or '-',
// then one or more digits and nothing else (no white space, no trailing
// text). Nothing when the text is not such a number, overflows 64 bits or
// lies outside [low, high]. With `why`, the reason is "invalid",
// "too small" or "too large".
std::optional<int64_t> parse_decimal(std::string_view text, int64_t low, int64_t high,
                                     const char** why = nullptr);

// The number at the start of `text` in the way of C's strtol: white space,
// an optional sign and the digits after it are read, the rest is ignored;
// a value outside [low, high] (or beyond 64 bits) becomes the nearer bound.
// 0 when no digits follow. For texts whose convention it is (a version
// word, a script's string value); everything else uses parse_decimal.
int64_t parse_leading_decimal(std::string_view text, int64_t low, int64_t high);

// The optional sign and the digits that text starts with, after white
// space: what a reader that stops at the first other character takes.
std::string_view leading_decimal(std::string_view text);

// The whole of `text` read as hexadecimal digits (either case, no sign, no
// "0x"): nothing when there are none, anything else follows, or the value
// exceeds `high`.
std::optional<uint64_t> parse_hex(std::string_view text, uint64_t high);
