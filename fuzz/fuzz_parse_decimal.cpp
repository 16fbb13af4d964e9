// The decimal and hexadecimal readers held against the standard library's
// conversions (from_chars; strtoll for the leading-number reader): every
// text and every range gives the same value, the same refusal and the same
// reason. The first byte picks the range from a table
// of the ones callers use; with 17 bytes or more, bytes 1 to 16 give a
// range of their own (an empty one included). The rest is the text.
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <optional>
#include <string_view>
#include <system_error>

#include "fuzz_common.h"
#include "util/number.h"

namespace {

struct range {
    int64_t low, high;
};

constexpr range known_ranges[] = {
    {INT64_MIN, INT64_MAX}, {0, INT64_MAX},         {INT32_MIN, INT32_MAX},
    {1, INT32_MAX},         {0, 65535},             {0, INT64_MAX / 1024},
    {0, 0},                 {-1, -1},               {INT64_MIN, INT64_MIN},
    {INT64_MAX, INT64_MAX}, {5, 3},                 {-100, 100},
};

struct verdict {
    std::optional<int64_t> value;
    const char* why;
};

// The text as std::from_chars reads it: it takes a '-' but no '+', so a
// '+' is taken off first, and then nothing but digits may follow it.
verdict reference_decimal(std::string_view text, int64_t low, int64_t high)
{
    std::string_view t = text;
    bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && t[0] == '-') return {std::nullopt, "invalid"};
    }
    if (t.empty()) return {std::nullopt, "invalid"};
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
    // from_chars stops at the first non-digit; the readers refuse the whole
    // text for it, whether or not the digits before it overflowed.
    if (ec == std::errc::invalid_argument) return {std::nullopt, "invalid"};
    size_t used = (size_t)(end - t.data());
    if (ec == std::errc::result_out_of_range) {
        // end points past the digits it looked at.
        if (used != t.size()) return {std::nullopt, "invalid"};
        return {std::nullopt, negative ? "too small" : "too large"};
    }
    if (used != t.size()) return {std::nullopt, "invalid"};
    if (v < low) return {std::nullopt, "too small"};
    if (v > high) return {std::nullopt, "too large"};
    return {v, nullptr};
}

std::optional<uint64_t> reference_hex(std::string_view t, uint64_t high)
{
    if (t.empty()) return std::nullopt;
    // from_chars takes a '-' for an unsigned type neither: nothing to strip.
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
    if (ec != std::errc() || end != t.data() + t.size() || v > high) return std::nullopt;
    return v;
}

void check_decimal(std::string_view text, int64_t low, int64_t high)
{
    const char* why = "unset";
    std::optional<int64_t> got = parse_decimal(text, low, high, &why);
    verdict want = reference_decimal(text, low, high);
    if (got != want.value) __builtin_trap();
    if ((why == nullptr) != (want.why == nullptr)) __builtin_trap();
    if (why && std::strcmp(why, want.why) != 0) __builtin_trap();
    // Without a reason asked for, the same answer.
    if (parse_decimal(text, low, high) != got) __builtin_trap();
}

// strtoll, clamped to the range (0 where it reads no digits); the text
// stops at its first NUL as C's does.
int64_t reference_leading(std::string_view text, int64_t low, int64_t high)
{
    std::string t(text.substr(0, text.find('\0')));
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (end == t.c_str()) return 0;
    if (v < low) return low;
    if (v > high) return high;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    range r = known_ranges[data[0] % (sizeof known_ranges / sizeof known_ranges[0])];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    check_decimal(text, r.low, r.high);
    check_decimal(text, INT64_MIN, INT64_MAX);
    if (size >= 17) {
        range own;
        std::memcpy(&own.low, data + 1, 8);
        std::memcpy(&own.high, data + 9, 8);
        check_decimal(std::string_view(reinterpret_cast<const char*>(data + 17), size - 17),
                      own.low, own.high);
    }
    if (r.low <= r.high) {
        std::string_view until_nul = text.substr(0, text.find('\0'));
        if (parse_leading_decimal(until_nul, r.low, r.high) != reference_leading(text, r.low, r.high))
            __builtin_trap();
    }
    const uint64_t hex_high = r.high < 0 ? UINT64_MAX : (uint64_t)r.high;
    if (parse_hex(text, hex_high) != reference_hex(text, hex_high)) __builtin_trap();
    return 0;
}
