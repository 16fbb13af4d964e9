// The command line of both programs as a user sees it: exact console text
// and exit codes of the version line, the usage texts and the start-up
// errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/sys.h"
#include "support/run_program.h"

namespace {

const char* const usage_norvd =
    "usage: norvd [-CciuTnpqrsvmh] [-P node] [-S name] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -T       minimize to Tray\n"
    "  -i       install WindowsNT service\n"
    "  -u       UNinstall WindowsNT service\n"
    "  -S name  set WindowsNT service name\n"
    "  -n       check the configuration and quit\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -h       print this help\n";

const char* const usage_norvd9x =
    "usage: norvd [-Cciunpqrsvmh] [-P node] [-S name] [-t cmd] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -i       install Win9x service\n"
    "  -u       UNinstall Win9x service\n"
    "  -t cmd   (start|stop|restart|status) service(s)\n"
    "  -S name  set Win9x service name, all - use all services\n"
    "  -n       check the configuration and quit\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -h       print this help\n";

// What a test can compare of a log line. The time and the thread number change from run to run and
// are dropped.
struct console_line {
    char mark;
    std::string message;
};

// Splits stderr into log lines; every line must have the console frame
// (mark, HH:MM, [thread]: standard error is a pipe, so no terminal frame). Returns false when one does not.
bool parse_console(const std::string& err, std::vector<console_line>* lines) {
    static const std::regex frame("([!?+\\- ]) ([01][0-9]|2[0-3]):[0-5][0-9] \\[[0-9]+\\] (.*)");
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        if (nl == std::string::npos) return false;
        std::string line = err.substr(pos, nl - pos);
        std::smatch m;
        if (!std::regex_match(line, m, frame)) return false;
        lines->push_back({m[1].str()[0], m[3].str()});
        pos = nl + 1;
    }
    return true;
}

// Names the variable that StartupErrors sets with NORVD_RERUN=1. While it is set the service
// switches are ignored, and a case such as -i with -u would end in another message.
std::vector<std::string> clean_env() { return {"-NORVD_RERUN"}; }

// -v prints the version and quits only when it stands without a configuration. With one it makes
// the run verbose, as VerboseShowsTheBeginLineWithQuotedArguments shows.
TEST(Cli, VersionLine) {
    for (const char* bin : {NORVD_BIN, NORVD9X_BIN}) {
        run_result r = run_program(bin, {"-v"}, clean_env());
        EXPECT_EQ(r.exit_code, 0) << bin;
        EXPECT_EQ(r.err, "") << bin;
        // The build date and time differ per build, so only their form is checked; the dots of the
        // version are escaped to match literally.
        std::regex line("Norvd 0\\.9\\.6a-173 \\((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        "[1-9][0-9]? [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}/" +
                        std::string(os_name()) + "\\)\n");
        EXPECT_TRUE(std::regex_match(r.out, line)) << bin << ": " << r.out;
    }
}

struct usage_case {
    const char* bin;
    std::vector<std::string> args;
    const char* text;
};

TEST(Cli, UsageText) {
    // No arguments at all and every spelling of help must give the same text, even with a
    // configuration name behind the switch. The exit code is 1 also when help was asked for.
    const usage_case cases[] = {
        {NORVD_BIN, {}, usage_norvd},         {NORVD_BIN, {"-h"}, usage_norvd},
        {NORVD_BIN, {"-?", "cfg"}, usage_norvd}, {NORVD_BIN, {"--help"}, usage_norvd},
        {NORVD9X_BIN, {}, usage_norvd9x},     {NORVD9X_BIN, {"--help"}, usage_norvd9x},
    };
    for (const usage_case& c : cases) {
        run_result r = run_program(c.bin, c.args, clean_env());
        std::string what = std::string(c.bin) + (c.args.empty() ? "" : " " + c.args[0]);
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.err, "") << what;
        std::string text = c.text;
        // Guards the substr at text.size() below, which throws on shorter output. At exactly that
        // length it returns an empty string and the check for the newline fails.
        ASSERT_GE(r.out.size(), text.size()) << what;
        EXPECT_EQ(r.out.substr(0, text.size()), text) << what;
        // The notice follows after an empty line.
        EXPECT_EQ(r.out.substr(text.size(), 1), "\n") << what;
    }
}

// An empty env stands for clean_env(), so only the cases that need another environment spell one
// out. args must not be empty, as its first element labels the failures.
struct fatal_case {
    const char* bin;
    std::vector<std::string> args;
    std::vector<std::string> env;
    char mark;
    const char* message;
};

TEST(Cli, StartupErrors) {
    const fatal_case cases[] = {
        {NORVD_BIN, {"-p", "-s", "cfg"}, {}, '!', "-p and -s cannot be used together"},
        {NORVD9X_BIN, {"-ps", "cfg"}, {}, '!', "-p and -s cannot be used together"},
        {NORVD_BIN, {"--foo"}, {}, '!', "norvd: --foo: unknown command line switch"},
        {NORVD_BIN, {"--helpme", "cfg"}, {}, '!', "norvd: --helpme: unknown command line switch"},
        {NORVD_BIN, {"-", "cfg"}, {}, '!', "norvd: -: unknown command line switch"},
        {NORVD_BIN, {"-S", "one", "-S", "two", "cfg"}, {}, '!',
         "norvd: '-S two': service name specified before, can't overwrite!"},
        {NORVD_BIN, {"-i", "-u", "cfg"}, {}, '!',
         "norvd: '-u' command line switch can't mixed with '-i', '-t' and other '-u'"},
        {NORVD9X_BIN, {"-t", "bad"}, {}, '!', "norvd9x: '-t': invalid argument 'bad'"},
        {NORVD_BIN, {"-i"}, {}, '!', "norvd: invalid command line: config name must be specified"},
        {NORVD_BIN, {"-q"}, {}, '!', "norvd: invalid command line: config name must be specified"},
        {NORVD_BIN, {"-i", "cfg"}, {}, '!',
         "Can't operate witn Windows NT services: incompatible OS type"},
        // Under NORVD_RERUN the service switches are ignored: no conflict,
        // but still no configuration.
        {NORVD_BIN, {"-i", "-u"}, {"NORVD_RERUN=1"}, '!',
         "norvd: invalid command line: config name must be specified"},
    };
    for (const fatal_case& c : cases) {
        std::vector<std::string> env = c.env.empty() ? clean_env() : c.env;
        run_result r = run_program(c.bin, c.args, env);
        std::string what = std::string(c.bin) + " " + c.args[0];
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(r.out, "") << what;
        std::vector<console_line> lines;
        ASSERT_TRUE(parse_console(r.err, &lines)) << what << ": " << r.err;
        // Exactly one line: the program must stop at the first error and not go on to report
        // others.
        ASSERT_EQ(lines.size(), 1u) << what << ": " << r.err;
        EXPECT_EQ(lines[0].mark, c.mark) << what;
        EXPECT_EQ(lines[0].message, c.message) << what;
    }
}

// Valid service commands need no configuration to get this far. The refusal carries the mark ' ',
// while an invalid command such as "bad" is reported with '!' in StartupErrors.
TEST(Cli, ServiceSwitchOfNorvd9xIsRefused) {
    for (const char* sw : {"start", "status"}) {
        run_result r = run_program(NORVD9X_BIN, {"-t", sw}, clean_env());
        EXPECT_EQ(r.exit_code, 1) << sw;
        std::vector<console_line> lines;
        ASSERT_TRUE(parse_console(r.err, &lines)) << r.err;
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_EQ(lines[0].mark, ' ');
        EXPECT_EQ(lines[0].message, "Can't operate witn Windows 9x services: incompatible OS type");
    }
}

// These messages come without the console frame, so stderr is compared raw and not through
// parse_console. They begin with the program as it was started, path included, where the framed
// errors say just "norvd".
TEST(Cli, ScannerErrorsUseTheInvokedName) {
    run_result r = run_program(NORVD_BIN, {"-x", "cfg"}, clean_env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(NORVD_BIN) + ": illegal option -- x\n");

    // -S comes last, so there is nothing left for it to take as its name.
    r = run_program(NORVD9X_BIN, {"-c", "-S"}, clean_env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(NORVD9X_BIN) + ": option requires an argument -- S\n");
}

// A throw-away directory with a small valid configuration.
class CliConfig : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = os_getenv("TMPDIR");
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path one after another, so TearDown has to remove all of it.
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvd-cli-" +
              std::to_string(os_getpid());
        ASSERT_TRUE(os_mkdir(dir.c_str()));
        ASSERT_TRUE(os_mkdir((dir + "/in").c_str()));
        ASSERT_TRUE(os_mkdir((dir + "/out").c_str()));
        // The space in the name is needed: the BEGIN line has to show this path in quotes.
        conf = dir + "/my norvd.conf";
        pid = dir + "/norvd.pid";
        write(conf, "domain fidonet " + dir + "/out 2\n"
                    "address 2:5020/9999@fidonet\n"
                    "sysname Test\n"
                    "sysop Tester\n"
                    "location Nowhere\n"
                    "nodeinfo TCP,IBN\n"
                    "inbound " + dir + "/in\n"
                    "pid-file " + pid + "\n");
    }
    // rmdir takes only empty directories, so files go first, then in and out, then dir. Results
    // are ignored, because the pid file is normally not there, and gtest runs this even after a
    // failed SetUp.
    void TearDown() override {
        os_unlink(conf.c_str());
        os_unlink(pid.c_str());
        os_rmdir((dir + "/in").c_str());
        os_rmdir((dir + "/out").c_str());
        os_rmdir(dir.c_str());
    }
    // ASSERT_NE leaves only this function, but the fatal failure it records during SetUp makes
    // gtest skip the test body.
    static void write(const std::string& path, const std::string& text) {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    static bool exists(const std::string& path) {
        os_stat_info st;
        // os_stat reports success with a non-zero value, the reverse of POSIX stat.
        return os_stat(path.c_str(), &st) != 0;
    }
    std::string dir, conf, pid;
};

// Poll and quit (-p) with an empty outbound runs the start-up, finds
// nothing to call and stops with 0, quietly; a client-only process never
// writes the pid file, which belongs to the server's process.
TEST_F(CliConfig, PollAndQuitStopsAfterStartup) {
    for (const char* bin : {NORVD_BIN, NORVD9X_BIN}) {
        run_result r = run_program(bin, {"-p", conf}, clean_env(), 30, dir);
        EXPECT_EQ(r.exit_code, 0) << bin;
        EXPECT_EQ(r.out, "") << bin;
        EXPECT_EQ(r.err, "") << bin;
        EXPECT_FALSE(exists(pid)) << bin;
    }
}

TEST_F(CliConfig, VerboseShowsTheBeginLineWithQuotedArguments) {
    // The empty name for -S checks that an empty argument stays visible as "" in the BEGIN line
    // instead of vanishing.
    run_result r = run_program(NORVD_BIN, {"-p", "-v", "-S", "", conf}, clean_env(), 30, dir);
    EXPECT_EQ(r.exit_code, 0);
    // Only the first line: progress lines of the client manager follow.
    std::vector<console_line> lines;
    // The newline is kept because parse_console rejects a line without one. If stderr has none,
    // npos + 1 wraps to 0, the text is empty and the check for one line fails.
    ASSERT_TRUE(parse_console(r.err.substr(0, r.err.find('\n') + 1), &lines)) << r.err;
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].mark, ' ');
    EXPECT_EQ(lines[0].message, "BEGIN standalone, norvd/0.9.6a-173/" + std::string(os_name()) +
                                    " -p -v -S \"\" \"" + conf + "\"");
}

TEST_F(CliConfig, ExtraParametersAreIgnored) {
    run_result r = run_program(NORVD_BIN, {"-p", conf, "extra"}, clean_env(), 30, dir);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<console_line> lines;
    ASSERT_TRUE(parse_console(r.err, &lines)) << r.err;
    // The same run without the extra parameter prints nothing, as PollAndQuitStopsAfterStartup
    // shows, so the warning must be the only line. It does not change the exit code.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].mark, '?');
    EXPECT_EQ(lines[0].message, "Extra parameters ignored");
}

TEST_F(CliConfig, UnreadableConfigurationIsFatal) {
    // No -p here: the process must end because of the error, not because it found nothing to call.
    run_result r = run_program(NORVD_BIN, {dir + "/missing.conf"}, clean_env(), 30, dir);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<console_line> lines;
    ASSERT_TRUE(parse_console(r.err, &lines)) << r.err;
    // Lines about the cause may come first, so only the last one is checked. The assertion also
    // keeps back() off an empty vector.
    ASSERT_GE(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines.back().mark, '!');
    EXPECT_EQ(lines.back().message, "error in configuration, aborting");
}

}  // namespace
