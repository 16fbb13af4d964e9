// Numbers in the remote's messages: sizes, offsets and times that must be
// plain decimals, and the lenient readings that only decide what is
// logged or how far a version text goes. All of them go through
// parse_decimal.
#pragma once
#include <cstdint>
#include <string_view>

// A size, offset or time from the remote: a plain decimal that fits the
// 64-bit range. A sign, letters or an overflow is no number of ours.
bool wire_number(const char* w, int64_t* out);

// Why the number a time word starts with does not fit 64 bits, as the log
// names it; null when it fits or the word starts with none.
const char* time_parse_error(const char* w);
