// The one decimal reader: form, overflow and range.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "util/number.h"

namespace {

// Drives the decimal, leading-decimal and hex parsers with tables of text, bounds and expected
// result. Each test walks its table in one loop and prints the failing row's text, so a new case
// is just a new row. The strict parsers return an optional that is empty on bad form or range,
// while the leading reader returns a number for every row.
struct decimal_case {
    const char* text;
    int64_t low, high;
    bool ok;
    int64_t value;
    const char* why;
};

TEST(ParseDecimal, Cases) {
    const decimal_case cases[] = {
        {"0", 0, 10, true, 0, nullptr},
        {"10", 0, 10, true, 10, nullptr},
        {"11", 0, 10, false, 0, "too large"},
        {"-1", 0, 10, false, 0, "too small"},
        {"-1", -1, 10, true, -1, nullptr},
        {"+7", 0, 10, true, 7, nullptr},
        {"007", 0, 10, true, 7, nullptr},
        {"", 0, 10, false, 0, "invalid"},
        {"-", INT64_MIN, INT64_MAX, false, 0, "invalid"},
        {"+", INT64_MIN, INT64_MAX, false, 0, "invalid"},
        {" 5", 0, 10, false, 0, "invalid"},
        {"5 ", 0, 10, false, 0, "invalid"},
        {"5x", 0, 10, false, 0, "invalid"},
        {"0x10", 0, 100, false, 0, "invalid"},
        {"1e3", 0, 10000, false, 0, "invalid"},
        {"--1", INT64_MIN, INT64_MAX, false, 0, "invalid"},
        {"9223372036854775807", INT64_MIN, INT64_MAX, true, INT64_MAX, nullptr},
        {"9223372036854775808", INT64_MIN, INT64_MAX, false, 0, "too large"},
        {"99999999999999999999999", INT64_MIN, INT64_MAX, false, 0, "too large"},
        {"-9223372036854775808", INT64_MIN, INT64_MAX, true, INT64_MIN, nullptr},
        {"-9223372036854775809", INT64_MIN, INT64_MAX, false, 0, "too small"},
        // Overflow past the digits still says why when the text is not a number.
        {"99999999999999999999x", INT64_MIN, INT64_MAX, false, 0, "invalid"},
    };
    for (const decimal_case& c : cases) {
        // The marker proves that the parser writes the reason itself: a successful parse must set
        // it to null, so leaving it untouched fails the row.
        const char* why = "unset";
        auto v = parse_decimal(c.text, c.low, c.high, &why);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        // Checking v again keeps a wrongly rejected row from dereferencing an empty optional; the
        // has_value check has already recorded that failure.
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
        if (c.why) {
            EXPECT_STREQ(why, c.why) << c.text;
        } else {
            EXPECT_EQ(why, nullptr) << c.text;
        }
    }
}

TEST(ParseDecimal, ReadsOnlyTheViewItIsGiven) {
    // The view covers only "12" of "12345" and no terminator follows it. Reading on to the NUL
    // would give 12345, which is over the limit of 100.
    const char text[] = "12345";
    auto v = parse_decimal(std::string_view(text, 2), 0, 100);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 12);
}

// Unlike parse_decimal, bad text is no error here: reading stops at the first character that does
// not fit, and no digits means 0. So "1.1" gives 1, "250000" is pulled down to 100000 and "-3" is
// raised to 0.
TEST(ParseLeadingDecimal, ReadsLikeStrtolAndClampsToTheRange) {
    struct leading_case {
        const char* text;
        int64_t low, high, value;
    };
    const leading_case cases[] = {
        {"12abc", INT64_MIN, INT64_MAX, 12},
        {"  \t-45.6", INT64_MIN, INT64_MAX, -45},
        {"+7", INT64_MIN, INT64_MAX, 7},
        {"abc", INT64_MIN, INT64_MAX, 0},
        {"", INT64_MIN, INT64_MAX, 0},
        {"-", INT64_MIN, INT64_MAX, 0},
        {"- 5", INT64_MIN, INT64_MAX, 0},
        {"99999999999999999999x", INT64_MIN, INT64_MAX, INT64_MAX},
        {"-99999999999999999999", INT64_MIN, INT64_MAX, INT64_MIN},
        {"1.1", 0, 100000, 1},
        {"250000", 0, 100000, 100000},
        {"-3", 0, 100000, 0},
        {"99999999999999999999", 0, 100000, 100000},
    };
    for (const leading_case& c : cases) {
        EXPECT_EQ(parse_leading_decimal(c.text, c.low, c.high), c.value) << c.text;
    }
}

TEST(ParseHex, Cases) {
    struct hex_case {
        const char* text;
        uint64_t high;
        bool ok;
        uint64_t value;
    };
    // Digits may be of either case and leading zeros do not count towards the size, but a prefix,
    // sign or space is refused. Seventeen digits, "10000000000000000", is one past UINT64_MAX and
    // must be rejected, not wrapped to 0.
    const hex_case cases[] = {
        {"0", 10, true, 0},
        {"00ff", 0xff, true, 0xff},
        {"00FF", 0xff, true, 0xff},
        {"100", 0xff, false, 0},
        {"9", 5, false, 0},
        {"ffffffff", 0xffffffff, true, 0xffffffff},
        {"100000000", 0xffffffff, false, 0},
        {"ffffffffffffffff", UINT64_MAX, true, UINT64_MAX},
        {"10000000000000000", UINT64_MAX, false, 0},
        {"", UINT64_MAX, false, 0},
        {"0x1", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {"1g", UINT64_MAX, false, 0},
        {" 1", UINT64_MAX, false, 0},
    };
    for (const hex_case& c : cases) {
        auto v = parse_hex(c.text, c.high);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (c.ok && v) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
    }
}

}  // namespace
