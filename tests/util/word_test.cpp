// The word tokenizer: quoting, comments, escapes and variable expansion.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "util/word.h"

namespace {

const char* const CFG = " \t\n\r"; // the configuration reader's delimiters and skip set

struct word_case {
    const char* text;
    int n;
    int flags;
    const char* delimiters;
    const char* skip;
    std::optional<std::string> expected;
};

void PrintTo(const word_case& c, std::ostream* os) {
    *os << "[" << c.text << "] word " << c.n << " flags " << c.flags;
}

class GetWord : public ::testing::TestWithParam<word_case> {
protected:
    static void SetUpTestSuite() { os_setenv("NORVD_TEST_VAR", "abc"); }
};

TEST_P(GetWord, Word) {
    const word_case& c = GetParam();
    EXPECT_EQ(get_word(c.text, c.n, c.flags, c.delimiters, c.skip), c.expected)
        << "text [" << c.text << "] word " << c.n;
}

const word_case word_cases[] = {
    // Quotes group white space and are not stored.
    {"a \"b c\" d", 2, 0, " ", " ", "b c"},
    {"a \"b c\" d", 3, 0, " ", " ", "d"},
    {"a \"b c\" d", 4, 0, " ", " ", std::nullopt},
    {"   word", 1, 0, " ", " ", "word"},
    // A quote left open at a line end stays open for the next word.
    {"\"a\nb\" c", 1, 0, CFG, CFG, "a"},
    {"\"a\nb\" c", 2, 0, CFG, CFG, "b"},
    {"\"a\nb\" c", 3, 0, CFG, CFG, "c"},
    // Comments.
    {"x # y", 1, GW_COMMENT, CFG, CFG, "x"},
    {"x # y", 2, GW_COMMENT, CFG, CFG, std::nullopt},
    {"x#y", 1, GW_COMMENT, CFG, CFG, "x"},
    {"x#y", 2, GW_COMMENT, CFG, CFG, std::nullopt},
    {"x \"# y\"", 2, GW_COMMENT, CFG, CFG, "# y"},
    {"x # y", 2, 0, CFG, CFG, "#"},
    // Environment variables, looked up in upper case.
    {"%NORVD_TEST_VAR%/sub", 1, GW_ENV, CFG, CFG, "abc/sub"},
    {"%norvd_test_var%", 1, GW_ENV, CFG, CFG, "abc"},
    {"%NORVD_TEST_VAR x", 1, GW_ENV, CFG, CFG, "abcx"},
    {"100%%", 1, GW_ENV, CFG, CFG, "100%"},
    {"a%NORVD_UNSET_TEST_VAR%b", 1, GW_ENV, CFG, CFG, "ab"},
    {"%NORVD_TEST_VAR%", 1, 0, CFG, CFG, "%NORVD_TEST_VAR%"},
    // Escapes.
    {"\\101", 1, 0, CFG, CFG, "A"},
    {"\\x41", 1, 0, CFG, CFG, "A"},
    {"\\x141", 1, 0, CFG, CFG, "A"},
    {"\\t", 1, 0, CFG, CFG, "\t"},
    {"\\E\\a\\b\\f\\n\\r", 1, 0, CFG, CFG, "\x1b\a\b\f\n\r"},
    {"\\18", 1, 0, CFG, CFG, "\x10"},
    {"\\\\", 1, 0, CFG, CFG, "\\"},
    {"\\\"q", 1, 0, CFG, CFG, "\"q"},
    {"a\\ b c", 1, 0, CFG, CFG, "a b"},
    {"a\\ b c", 2, 0, CFG, CFG, "c"},
    {"\\#x", 1, GW_COMMENT, CFG, CFG, "#x"},
    {"a\\tb", 1, GW_NOESCAPE, CFG, CFG, "a\\tb"},
    {"end\\", 1, 0, CFG, CFG, "end\\"},
    // A host list: one delimiter stepped over per word, so empty words exist.
    {"h1,h2;h3", 2, 0, ",;", "", "h2"},
    {"h1,h2;h3", 3, 0, ",;", "", "h3"},
    {"h1,h2;h3", 4, 0, ",;", "", std::nullopt},
    {"a,,b", 2, 0, ",;", "", ""},
    {"a,,b", 3, 0, ",;", "", "b"},
    // A line end that is no delimiter ends the text: no empty words after
    // it for ever (a host list with an escaped line feed looped the reader).
    {"h1\nh2", 1, 0, ",;", "", "h1"},
    {"h1\nh2", 2, 0, ",;", "", std::nullopt},
    {"h1,h2\r,h3", 2, 0, ",;", "", "h2"},
    {"h1,h2\r,h3", 3, 0, ",;", "", std::nullopt},
    {"", 1, 0, CFG, CFG, std::nullopt},
};
INSTANTIATE_TEST_SUITE_P(Cases, GetWord, ::testing::ValuesIn(word_cases));

// The one-pass list gives what asking for each word in turn gives.
TEST_P(GetWord, ListMatchesWordByWord) {
    const word_case& c = GetParam();
    std::vector<std::string> want;
    for (int n = 1; n < 100; ++n) {
        std::optional<std::string> w = get_word(c.text, n, c.flags, c.delimiters, c.skip);
        if (!w) break;
        want.push_back(*w);
    }
    EXPECT_EQ(get_words(c.text, c.flags, c.delimiters, c.skip), want) << "text [" << c.text << "]";
    if (want.size() > 1) {
        want.resize(1);
        EXPECT_EQ(get_words(c.text, c.flags, c.delimiters, c.skip, 1), want);
    }
}

TEST(GetWords, LineEndOutsideTheSetsEndsTheList) {
    EXPECT_EQ(get_words("a b\nc", 0, " ", " "), (std::vector<std::string>{"a", "b"}));
}

TEST(GetWordExpand, ValueLongerThanReference) {
    std::string big(5000, 'v');
    os_setenv("NORVD_TEST_BIG", big.c_str());
    EXPECT_EQ(get_word("<%NORVD_TEST_BIG%>", 1, GW_ENV, CFG, CFG), "<" + big + ">");
}

} // namespace
