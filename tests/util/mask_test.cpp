// The mask matcher: wildcards, classes, negation, escapes and case.
#include <gtest/gtest.h>

#include "util/files.h"
#include "platform/mask.h"

namespace {

// One row of the table below: the three arguments of mask_match and the result it must give. The
// parameterized test runs once for each row, so a new case needs only a new row.
struct mask_case {
    const char* mask;
    const char* name;
    bool ignore_case;
    bool expected;
};

// googletest finds this printer through the namespace of its argument, so it has to stay in the
// same namespace as mask_case. Without it, failures would show the raw bytes of the struct.
void PrintTo(const mask_case& c, std::ostream* os) {
    *os << "[" << c.mask << "] [" << c.name << "] ignore_case " << c.ignore_case;
}

class MaskMatch : public ::testing::TestWithParam<mask_case> {};

TEST_P(MaskMatch, Match) {
    const mask_case& c = GetParam();
    EXPECT_EQ(mask_match(c.mask, c.name, c.ignore_case), c.expected)
        << "mask [" << c.mask << "] name [" << c.name << "] ignore_case " << c.ignore_case;
}

// Many neighbouring rows differ in one point only, so a failure shows which rule broke. "*ab" on
// "aab" needs a star that can take more on a second try: taking nothing, it matches the first a
// and then meets a where b is wanted. "[!a-c]x" accepts "Bx" even with ignore_case, since a class
// compares exactly and B lies outside a-c.
const mask_case mask_cases[] = {
    {"*.PKT", "0000ffff.pkt", true, true},
    {"*.PKT", "0000ffff.pkt", false, false},
    {"*session*", "Session from 2:5020/1", true, true},
    {"*session*", "Session from 2:5020/1", false, false},
    {"*X*", "abxd", true, true},
    {"", "", false, true},
    {"", "a", false, false},
    {"*", "", false, true},
    {"a*", "a", false, true},
    {"a?c", "abc", false, true},
    {"a?c", "ac", false, false},
    {"?", "", false, false},
    {"*ab", "aab", false, true},
    {"*a*b", "xaxxb", false, true},
    {"*a*b", "xaxxa", false, false},
    {"a*b*c", "abbbc", false, true},
    // Classes: ranges, negation, escapes, a trailing "-"; always exact.
    {"[!a-c]x", "dx", false, true},
    {"[!a-c]x", "bx", false, false},
    {"[!a-c]x", "Bx", true, true},
    {"[a-c]x", "Bx", true, false},
    {"[0-9][0-9]*", "12abc", false, true},
    {"[0-9][0-9]*", "1abc", false, false},
    {"[a\\]]x", "]x", false, true},
    {"[a-]", "-", false, true},
    {"[a-]", "b", false, false},
    {"[abc]", "", false, false},
    // An unclosed bracket is an ordinary character.
    {"[abc", "[abc", false, true},
    {"[abc", "a", false, false},
    {"[abc", "[ABC", true, true},
    // Escapes outside classes match exactly.
    {"\\*x", "*x", false, true},
    {"\\*x", "ax", false, false},
    {"\\A", "a", true, false},
    {"\\?", "?", false, true},
};
// The instances are numbered by position from 0, so a row inserted in the middle shifts the names
// of the later ones.
INSTANTIATE_TEST_SUITE_P(Cases, MaskMatch, ::testing::ValuesIn(mask_cases));

// Expected answers of the four name checks; a row has at most one of them true.
struct kind_case {
    const char* name;
    bool pkt, req, tic, arcmail;
};

TEST(FileKinds, Names) {
    // The arcmail rows go through all seven day prefixes, each followed by one more character,
    // which may be a digit or a letter as in "wea". "0123abcd.su" lacks that character and is
    // refused. Upper and lower case both count.
    const kind_case cases[] = {
        {"0000FFFF.PKT", true, false, false, false},
        {"00010002.req", false, true, false, false},
        {"file.tic", false, false, true, false},
        {"file.TIC", false, false, true, false},
        {"0123abcd.su0", false, false, false, true},
        {"0123abcd.MO1", false, false, false, true},
        {"0123abcd.tu9", false, false, false, true},
        {"0123abcd.wea", false, false, false, true},
        {"0123abcd.th2", false, false, false, true},
        {"0123abcd.fr3", false, false, false, true},
        {"0123abcd.sa4", false, false, false, true},
        {"0123abcd.su", false, false, false, false},
        {"readme.txt", false, false, false, false},
    };
    // All four checks run on each name, so a name claimed by two kinds is noticed.
    for (const kind_case& c : cases) {
        EXPECT_EQ(is_pkt(c.name), c.pkt) << c.name;
        EXPECT_EQ(is_req(c.name), c.req) << c.name;
        EXPECT_EQ(is_tic(c.name), c.tic) << c.name;
        EXPECT_EQ(is_arcmail(c.name), c.arcmail) << c.name;
    }
}

} // namespace
