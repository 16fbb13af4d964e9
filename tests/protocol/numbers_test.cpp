// Numbers in the remote's messages: the strict reading of sizes, offsets
// and times, and the lenient one that only decides what is logged.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "protocol/numbers.h"
#include "util/number.h"

namespace {

// Runs tables of texts through the number readers and compares each result with a fixed answer.
// The strict reader must take the whole text as an unsigned decimal within int64_t. The time check
// reports only overflow of the leading number and ignores text that is no number. The third test
// covers how that leading number is cut out.
TEST(WireNumber, OnlyPlainDecimalsThatFit)
{
    struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"007", true, 7},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"+5", false, 0},
        {"-0", false, 0},
        {"-1", false, 0},
        {"12x", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        // The odd starting value shows that a refused text leaves the output untouched.
        int64_t v = -42;
        EXPECT_EQ(wire_number(c.text, &v), c.ok);
        EXPECT_EQ(v, c.ok ? c.value : -42);
    }
}

TEST(TimeParseError, OnlyALeadingNumberThatOverflowsIsNamed)
{
    struct {
        const char* word;
        const char* error;  // null: nothing to log
    } cases[] = {
        {"1700000000", nullptr},
        {"1700000000abc", nullptr},
        {"yesterday", nullptr},
        {"-", nullptr},
        {"-9223372036854775808", nullptr},
        {"9223372036854775808", "Out of range: number too big"},
        {"+99999999999999999999", "Out of range: number too big"},
        {"99999999999999999999x", "Out of range: number too big"},
        {"-9223372036854775809", "Out of range: number too small"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const char* got = time_parse_error(c.word);
        if (!c.error)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.error);
    }
}

// White space before the number is dropped, a sign is kept, and reading stops at the first other
// character, so "+7.1" gives "+7". Without digits the result is empty.
TEST(LeadingNumber, SignAndDigitsAfterWhiteSpace)
{
    EXPECT_EQ(leading_decimal(" \t-12ab"), "-12");
    EXPECT_EQ(leading_decimal("+7.1"), "+7");
    EXPECT_EQ(leading_decimal("x1"), "");
    EXPECT_EQ(leading_decimal(""), "");
}

} // namespace
