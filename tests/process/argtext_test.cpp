// The argument text of the BEGIN line: quoting rules and the 127-char cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/argtext.h"

namespace {

// Checks the text that make_arg_text builds from an argument vector against a table of expected
// strings. Each row lists the words after the program name, and the test puts a fixed name in
// front, which must not show up in the result.
struct text_case {
    std::vector<std::string> args;  // after the program name
    std::string expect;
};

class ArgText : public ::testing::TestWithParam<text_case> {};

TEST_P(ArgText, QuotesWhereNeeded) {
    const text_case& c = GetParam();
    std::vector<char*> argv{const_cast<char*>("norvd")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    EXPECT_EQ(make_arg_text((int)argv.size(), argv.data()), c.expect);
}

// The cut counts the leading space: 200 letters leave 1 + 126 = 127 characters. With 125 letters
// the second separator is character 127, so the text ends in a space and "c" is lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArgText,
    ::testing::Values(text_case{{}, ""}, text_case{{"-c", "norvd.conf"}, " -c norvd.conf"},
                      text_case{{""}, " \"\""},
                      text_case{{"-S", "My Mailer", "cfg"}, " -S \"My Mailer\" cfg"},
                      text_case{{"a\tb"}, " \"a\tb\""}, text_case{{"x\x7f"}, " \"x\x7f\""},
                      text_case{{"caf\xc3\xa9"}, " \"caf\xc3\xa9\""},
                      text_case{{"\"quoted\""}, " \"quoted\""},
                      text_case{{std::string(200, 'a')}, " " + std::string(126, 'a')},
                      text_case{{std::string(126, 'b'), "c"}, " " + std::string(126, 'b')},
                      text_case{{std::string(125, 'b'), "c"}, " " + std::string(125, 'b') + " "}));

}  // namespace
