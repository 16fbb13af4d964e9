// parse_args: the switches each option sets, every conflict message, the
// NORVD_RERUN rules, and the version line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "console_match.h"
#include "platform/sys.h"
#include "process/options.h"

namespace {

// Runs the command line parser on lists of words and checks the globals it leaves, the config name
// it returns, or the way the process ends. parse() clears the option state, builds an argv and
// calls parse_args_rerun; current() then gathers the integer switches into one struct, which is
// compared with a table row. Cases that end the process run inside EXPECT_EXIT, in a child
// process, so neither the exit nor the changed globals reach later tests. The last tests take the
// version line apart.
std::vector<char*> make_argv(const char* prog, const std::vector<const char*>& words) {
    std::vector<char*> v;
    v.push_back(const_cast<char*>(prog));
    for (const char* w : words) v.push_back(const_cast<char*>(w));
    // The closing null mirrors main's argv and is not counted, so callers pass size() - 1: the
    // word "cfg" gives three entries and an argc of 2.
    v.push_back(nullptr);
    return v;
}

const char* parse(int build, const std::vector<const char*>& words, bool rerun = false,
                  const char* prog = "norvd") {
    // The options are globals that build up: -v counts, and a second -S or service action is
    // fatal. Without this reset one case would change the result of the next.
    options_reset();
    static std::vector<char*> argv;  // config_name points into it
    argv = make_argv(prog, words);
    // The rerun flag is handed in directly, so these tests do not depend on NORVD_RERUN being set
    // where they run; reading the variable has its own test below.
    return parse_args_rerun((int)argv.size() - 1, argv.data(), build, rerun);
}

// The member order is the column order of the table below and the order in which current() fills
// the struct. A new switch has to go into the same place in all of them and in the printer.
struct switches {
    int server, client, poll, quiet, verbose, reload, no_md5, no_crypt, action, tray;
};

switches current() {
    return {opt_server, opt_client, opt_poll, opt_quiet, opt_verbose, opt_reload_config,
            opt_no_md5, opt_no_crypt, service_action, opt_tray};
}

bool operator==(const switches& a, const switches& b) {
    // Comparing raw bytes works because all members are int, so there is no padding with undefined
    // content. A member of another type could break this.
    return memcmp(&a, &b, sizeof a) == 0;
}

// gtest uses this operator to print a mismatch by switch name; without it a failure would show the
// struct as bare bytes.
std::ostream& operator<<(std::ostream& os, const switches& s) {
    return os << "server=" << s.server << " client=" << s.client << " poll=" << s.poll
              << " quiet=" << s.quiet << " verbose=" << s.verbose << " reload=" << s.reload
              << " no_md5=" << s.no_md5 << " no_crypt=" << s.no_crypt
              << " action=" << s.action << " tray=" << s.tray;
}

struct switch_case {
    int build;
    std::vector<const char*> words;
    switches expect;
    const char* config;  // nullptr: none
};

class ParseSwitches : public ::testing::TestWithParam<switch_case> {};

TEST_P(ParseSwitches, SetsTheSwitches) {
    const switch_case& c = GetParam();
    const char* cfg = parse(c.build, c.words);
    EXPECT_EQ(current(), c.expect);
    if (c.config) {
        ASSERT_NE(cfg, nullptr);
        EXPECT_STREQ(cfg, c.config);
    } else {
        EXPECT_EQ(cfg, nullptr);
    }
    // This compares addresses, not text: the parser has to return the very pointer it stored in
    // config_name, and null in both places when no name was given.
    EXPECT_EQ(cfg, config_name);
}

// The two builds accept different switches: the cases below use -t and --service with X only, and
// -T is good in N but an illegal option in X.
const int N = BUILD_NORVD, X = BUILD_NORVD9X;

// Letters may be grouped and repeated over several words: "-vvv" and "-v" add up to verbose 4.
// Some switches set two fields, as -p sets client and poll, and -m sets no_md5 and no_crypt. The
// action column holds 1 for -i, -1 for -u, 2, -2, 3 and 4 for start, stop, restart and status, and
// -4 for --service. Scanning stops at the first plain word, so in "cfg -s" the -s sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseSwitches,
    ::testing::Values(
        //                                         srv cli pol qui vrb rld md5 cry act tray
        switch_case{N, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        switch_case{N, {"cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-C", "cfg"}, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-c", "cfg"}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-s", "cfg"}, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-cs", "cfg"}, {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-p", "cfg"}, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        // -p with -s is refused later in the start-up, not by the parser.
        switch_case{N, {"-ps", "cfg"}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-q", "cfg"}, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0}, "cfg"},
        switch_case{N, {"-vvv", "-v"}, {0, 0, 0, 0, 4, 0, 0, 0, 0, 0}, nullptr},
        switch_case{N, {"-m", "cfg"}, {0, 0, 0, 0, 0, 0, 1, 1, 0, 0}, "cfg"},
        switch_case{N, {"-r", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "cfg"},
        switch_case{N, {"-T", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "cfg"},
        switch_case{N, {"-i", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, "cfg"},
        switch_case{N, {"-u", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, -1, 0}, "cfg"},
        switch_case{X, {"-t", "status"}, {0, 0, 0, 0, 0, 0, 0, 0, 4, 0}, nullptr},
        switch_case{X, {"-tstart"}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0}, nullptr},
        switch_case{X, {"-t", "stop"}, {0, 0, 0, 0, 0, 0, 0, 0, -2, 0}, nullptr},
        switch_case{X, {"-t", "restart"}, {0, 0, 0, 0, 0, 0, 0, 0, 3, 0}, nullptr},
        switch_case{X, {"--service", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, -4, 0}, "cfg"},
        // A further -i after --service neither replaces nor conflicts.
        switch_case{X, {"--service", "-i", "cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, -4, 0}, "cfg"},
        switch_case{N, {"--", "-cfg"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "-cfg"},
        switch_case{N, {"cfg", "-s"}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "cfg"}));

TEST(ParseArgs, PollListKeepsOrderAndServiceNameIsCopied) {
    parse(N, {"-P", "2:5020/1", "-P2:5020/2", "-S", "My Mailer", "cfg"});
    // ASSERT rather than EXPECT, since the two lines below index the list and must not run on a
    // shorter one.
    ASSERT_EQ(poll_list.size(), 2u);
    EXPECT_EQ(poll_list[0], "2:5020/1");
    EXPECT_EQ(poll_list[1], "2:5020/2");
    ASSERT_NE(service_name, nullptr);
    EXPECT_STREQ(service_name, "My Mailer");
    EXPECT_STREQ(config_name, "cfg");
}

TEST(ParseArgs, RerunIgnoresPollAndServiceSwitchesButConsumesArguments) {
    // In a normal run -i with -u would be a fatal conflict and "bogus" an invalid argument; a
    // rerun passes over both. The word "start" must still be taken as the argument of -t: if it
    // were left over, it would become the config name, scanning would stop there and -c would not
    // set opt_client.
    parse(X, {"-P", "2:5020/1", "-i", "-u", "-t", "start", "-tbogus", "-c", "cfg"}, true);
    EXPECT_TRUE(poll_list.empty());
    EXPECT_EQ(service_action, 0);
    EXPECT_EQ(opt_client, 1);
    EXPECT_STREQ(config_name, "cfg");

    parse(N, {"-P", "-i", "cfg"}, true);  // "-i" is the argument of -P here
    EXPECT_TRUE(poll_list.empty());
    EXPECT_EQ(service_action, 0);
    EXPECT_STREQ(config_name, "cfg");
}

// The service name and -m still count in a rerun; what it drops is the polling and service action
// switches tested above.
TEST(ParseArgs, RerunKeepsOtherSwitches) {
    parse(N, {"-S", "name", "-m", "cfg"}, true);
    ASSERT_NE(service_name, nullptr);
    EXPECT_STREQ(service_name, "name");
    EXPECT_EQ(opt_no_md5, 1);
}

TEST(ParseArgs, RerunIsTakenFromTheEnvironment) {
    // The child process keeps the changed environment away from the other tests. Without the rerun
    // rule, -i with -u would end it with 1, while 2 means that parsing returned but left an action
    // or a poll entry behind.
    EXPECT_EXIT(
        {
            os_setenv("NORVD_RERUN", "1");
            options_reset();
            std::vector<char*> argv = make_argv("norvd", {"-i", "-u", "-Pnode", "cfg"});
            parse_args((int)argv.size() - 1, argv.data(), BUILD_NORVD);
            exit(service_action == 0 && poll_list.empty() ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "^$");
}

// A slash, a backslash and a drive colon each end the path part, so "C:norvd" loses its drive
// although it has no slash.
TEST(ParseArgs, ProgramNameIsTheLastPathPart) {
    EXPECT_STREQ(program_name("/usr/local/bin/norvd"), "norvd");
    EXPECT_STREQ(program_name("C:\\fido\\norvd9x.exe"), "norvd9x.exe");
    EXPECT_STREQ(program_name("C:norvd"), "norvd");
    EXPECT_STREQ(program_name("norvd"), "norvd");
}

struct fatal_case {
    int build;
    std::vector<const char*> words;
    const char* message;
};

class ParseFatal : public ::testing::TestWithParam<fatal_case> {};

TEST_P(ParseFatal, LogsTheMessageAndEndsWithOne) {
    const fatal_case& c = GetParam();
    // The program is given with its full path while the expected messages start with plain
    // "norvd:", so this also checks that the path is cut off.
    EXPECT_EXIT(parse(c.build, c.words, false, "/opt/fido/norvd"),
                ::testing::ExitedWithCode(1), fatal_line_re(c.message));
}

// A conflict is blamed on the later switch: "-i -u" names -u, "-u -i" names -i, and "-ii"
// conflicts with itself inside one word. Arguments of -t are matched with case, so "Start" is
// refused, and a long switch has to match whole, so "--helpme" does not pass as --help.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseFatal,
    ::testing::Values(
        fatal_case{N, {"-S", "a", "-S", "b", "cfg"},
                   "norvd: '-S b': service name specified before, can't overwrite!"},
        fatal_case{N, {"-i", "-u", "cfg"},
                   "norvd: '-u' command line switch can't mixed with '-i', '-t' and other '-u'"},
        fatal_case{N, {"-ii", "cfg"},
                   "norvd: '-i' command line switch can't mixed with '-u', '-t' and other '-i'"},
        fatal_case{N, {"-u", "-i", "cfg"},
                   "norvd: '-i' command line switch can't mixed with '-u', '-t' and other '-i'"},
        fatal_case{X, {"-t", "start", "-i"},
                   "norvd: '-i' command line switch can't mixed with '-u', '-t' and other '-i'"},
        fatal_case{X, {"-i", "-t", "stop"},
                   "norvd: '-t' command line switch can't mixed with '-i', '-u' and other '-t'"},
        fatal_case{X, {"--service", "-t", "stop"},
                   "norvd: '-t' command line switch can't mixed with '-i', '-u' and other '-t'"},
        fatal_case{X, {"-t", "bad"}, "norvd: '-t': invalid argument 'bad'"},
        fatal_case{X, {"-t", "Start"}, "norvd: '-t': invalid argument 'Start'"},
        fatal_case{N, {"--foo"}, "norvd: --foo: unknown command line switch"},
        fatal_case{N, {"--helpme"}, "norvd: --helpme: unknown command line switch"},
        fatal_case{N, {"-c-help"}, "norvd: -c-help: unknown command line switch"},
        fatal_case{N, {"-"}, "norvd: -: unknown command line switch"},
        fatal_case{N, {"--service", "cfg"}, "norvd: --service: unknown command line switch"}));

TEST(ParseArgs, ExtraParametersAreReportedAndIgnored) {
    // parse() returns here, so the block has to end the child itself: 0 if the first word became
    // the config name, 2 if not. The pattern is anchored at both ends, so two extra words may
    // produce just one line.
    EXPECT_EXIT(
        {
            const char* cfg = parse(N, {"cfg", "more", "words"});
            exit(cfg && strcmp(cfg, "cfg") == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0),
        "^\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] Extra parameters ignored\n$");
}

struct exit_case {
    int build;
    std::vector<const char*> words;
    const char* err;  // regex of stderr
};

class ParseExit : public ::testing::TestWithParam<exit_case> {};

// Help requests and scanner errors end the process with 1; only the
// scanner errors write to stderr (the usage text goes to stdout).
TEST_P(ParseExit, EndsWithOne) {
    const exit_case& c = GetParam();
    // Scanner errors print the program as it was called, "./norvd" with its path, unlike the fatal
    // messages above, which print the last path part.
    EXPECT_EXIT(parse(c.build, c.words, false, "./norvd"), ::testing::ExitedWithCode(1), c.err);
}

// An empty pattern "^$" demands that nothing reached stderr. The -T and -t rows show that each
// build refuses the letter which belongs to the other one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseExit,
    ::testing::Values(exit_case{N, {"-h"}, "^$"}, exit_case{N, {"-?", "cfg"}, "^$"},
                      exit_case{N, {"--help"}, "^$"}, exit_case{X, {"--help"}, "^$"},
                      exit_case{N, {"-x", "cfg"}, "^\\./norvd: illegal option -- x\n$"},
                      exit_case{X, {"-T", "cfg"}, "^\\./norvd: illegal option -- T\n$"},
                      exit_case{N, {"-t", "start"}, "^\\./norvd: illegal option -- t\n$"},
                      exit_case{N, {"-P"}, "^\\./norvd: option requires an argument -- P\n$"},
                      exit_case{X, {"-t"}, "^\\./norvd: option requires an argument -- t\n$"}));

// The compiler's date macro pads a one-digit day with a space, so "Sep  1 2003" has to come out as
// "Sep 1 2003", while "Sep 11 2003" passes unchanged.
TEST(Version, BuildStampDropsTheDayPadding) {
    EXPECT_EQ(build_stamp("Sep 11 2003", "16:26:32"), "Sep 11 2003 16:26:32");
    EXPECT_EQ(build_stamp("Sep  1 2003", "06:05:04"), "Sep 1 2003 06:05:04");
}

TEST(Version, LineCarriesStampAndPlatform) {
    std::string expect_suffix = std::string("/") + os_name();
    EXPECT_EQ(platform_suffix(BUILD_NORVD), expect_suffix);
    EXPECT_EQ(platform_suffix(BUILD_NORVD9X), expect_suffix);
    std::string line = version_line(BUILD_NORVD);
    std::string head = "Norvd 0.9.6a-173 (";
    std::string tail = expect_suffix + ")\n";
    // The stamp is cut out by subtracting both lengths from the line's size. On a line that is too
    // short the unsigned subtraction would wrap round, so the test stops here first.
    ASSERT_GT(line.size(), head.size() + tail.size());
    EXPECT_EQ(line.substr(0, head.size()), head);
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    std::string stamp = line.substr(head.size(), line.size() - head.size() - tail.size());
    // The build time differs from build to build, so only its form is checked. The day must start
    // with 1 to 9, which rejects a padded or zero-filled day.
    EXPECT_TRUE(std::regex_match(
        stamp, std::regex("[A-Z][a-z]{2} [1-9][0-9]? [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << stamp;
}

}  // namespace
