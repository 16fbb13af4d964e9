// The option scanner: clustered letters, attached and detached arguments,
// the lone "-", the "--" terminator and the two error reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/getopt.h"

namespace {

// Drives the option scanner word by word and compares its return value and its globals after each
// call. The scanner keeps its place between calls, so the tests reset it before a new scan. In
// this option string a colon after a letter asks for an argument; "-" is listed that way too,
// which is how "--help" comes back as '-' with the argument "help". The death tests run a scan in
// a child process to see what it writes to stderr.
const char* const OPTS = "CchmP:pqrsv-:?TiuS:";

// For an error the two values differ: ret is '?' while letter holds the offending character, as in
// {'?', 'x', nullptr} for "-xc".
struct step {
    int ret;
    int letter;
    const char* arg;  // nullptr: no argument
};

struct scan_case {
    std::vector<const char*> words;  // after the program name
    std::vector<step> steps;         // then -1
    int end_index;                   // getopt_index after the scan
};

std::vector<char*> make_argv(const std::vector<const char*>& words) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>("prog"));
    for (const char* w : words) v.push_back(const_cast<char*>(w));
    // Closes the vector with a null pointer as in main's argv; callers leave it out of argc.
    v.push_back(nullptr);
    return v;
}

class GetoptScan : public ::testing::TestWithParam<scan_case> {};

TEST_P(GetoptScan, ReturnsLettersArgumentsAndEnd) {
    const scan_case& c = GetParam();
    std::vector<char*> argv = make_argv(c.words);
    int argc = (int)argv.size() - 1;
    getopt_reset();
    getopt_print = 0;
    for (const step& s : c.steps) {
        int r = getopt_next(argc, argv.data(), OPTS);
        // A wrong return value ends the case here, since the later steps would be compared out of
        // phase.
        ASSERT_EQ(r, s.ret);
        EXPECT_EQ(getopt_opt, s.letter);
        if (s.arg) {
            ASSERT_NE(getopt_arg, nullptr);
            EXPECT_STREQ(getopt_arg, s.arg);
        } else {
            EXPECT_EQ(getopt_arg, nullptr);
        }
    }
    EXPECT_EQ(getopt_next(argc, argv.data(), OPTS), -1);
    EXPECT_EQ(getopt_index, c.end_index);
    getopt_print = 1;
}

// The end index counts the program name as 0. "-P node cfg" ends at 3, on "cfg", while "-Pnode
// cfg" ends at 2. The scan stops at the first plain word, so "-s" after "cfg" is not reached, and
// "--" is itself stepped over.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetoptScan,
    ::testing::Values(
        scan_case{{}, {}, 1},
        scan_case{{"cfg"}, {}, 1},
        scan_case{{"-csv", "cfg"}, {{'c', 'c', nullptr}, {'s', 's', nullptr}, {'v', 'v', nullptr}}, 2},
        scan_case{{"-Pnode", "cfg"}, {{'P', 'P', "node"}}, 2},
        scan_case{{"-P", "node", "cfg"}, {{'P', 'P', "node"}}, 3},
        scan_case{{"-cPnode", "-S", "x"}, {{'c', 'c', nullptr}, {'P', 'P', "node"}, {'S', 'S', "x"}}, 4},
        // The argument of a detached option may itself start with "-".
        scan_case{{"-P", "-c", "cfg"}, {{'P', 'P', "-c"}}, 3},
        scan_case{{"--help"}, {{'-', '-', "help"}}, 2},
        scan_case{{"-", "cfg"}, {{'-', '-', nullptr}}, 2},
        scan_case{{"-c", "--", "-s"}, {{'c', 'c', nullptr}}, 3},
        scan_case{{"--", "--"}, {}, 2},
        scan_case{{"-c", "cfg", "-s"}, {{'c', 'c', nullptr}}, 2},
        scan_case{{"-?"}, {{'?', '?', nullptr}}, 2},
        scan_case{{"-xc"}, {{'?', 'x', nullptr}, {'c', 'c', nullptr}}, 2},
        scan_case{{"-c:"}, {{'c', 'c', nullptr}, {'?', ':', nullptr}}, 2},
        scan_case{{"-cP"}, {{'c', 'c', nullptr}, {'?', 'P', nullptr}}, 2}));

TEST(Getopt, LoneDashWithoutDashInOptionsIsUnknown) {
    std::vector<char*> argv = make_argv({"-", "cfg"});
    getopt_reset();
    EXPECT_EQ(getopt_next(3, argv.data(), "cs"), '?');
    EXPECT_EQ(getopt_index, 2);
    EXPECT_EQ(getopt_next(3, argv.data(), "cs"), -1);
}

// The first reset comes in the middle of the cluster "-cs". If it kept the position inside the
// word, the next call would give 's' instead of 'c'.
TEST(Getopt, ResetStartsAgain) {
    std::vector<char*> argv = make_argv({"-cs"});
    getopt_reset();
    EXPECT_EQ(getopt_next(2, argv.data(), OPTS), 'c');
    getopt_reset();
    EXPECT_EQ(getopt_next(2, argv.data(), OPTS), 'c');
    EXPECT_EQ(getopt_next(2, argv.data(), OPTS), 's');
}

TEST(GetoptDeath, UnknownLetterReportsWithInvokedName) {
    // The child turns its findings into an exit code, 0 for the expected result and 2 otherwise,
    // because its variables are lost to the parent.
    EXPECT_EXIT(
        {
            std::vector<char*> argv = make_argv({"-x"});
            argv[0] = const_cast<char*>("/usr/bin/norvd");
            getopt_reset();
            int r = getopt_next(2, argv.data(), OPTS);
            exit(r == '?' ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^/usr/bin/norvd: illegal option -- x\n$");
}

TEST(GetoptDeath, MissingArgumentReports) {
    EXPECT_EXIT(
        {
            std::vector<char*> argv = make_argv({"-S"});
            getopt_reset();
            int r = getopt_next(2, argv.data(), OPTS);
            exit(r == '?' && getopt_index == 2 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^prog: option requires an argument -- S\n$");
}

// The scan goes on after an error: the unknown "-x" and then "-P" without its argument both give
// '?', with nothing on stderr.
TEST(GetoptDeath, PrintingCanBeSwitchedOff) {
    EXPECT_EXIT(
        {
            std::vector<char*> argv = make_argv({"-x", "-P"});
            getopt_reset();
            getopt_print = 0;
            int a = getopt_next(3, argv.data(), OPTS);
            int b = getopt_next(3, argv.data(), OPTS);
            exit(a == '?' && b == '?' ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
