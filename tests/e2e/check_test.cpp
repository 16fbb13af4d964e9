// The configuration check (-n) as a sysop runs it before a start, and the
// start-up checks of the machine that a real start makes too: every problem
// with its file and line, the dump with -v, exit 0 only when the daemon
// could start, and nothing claimed meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/daemon.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace {

using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::write_file;

const std::vector<std::string> ENV = {"-NORVD_RERUN"};

class Check : public ::testing::Test {
protected:
    void SetUp() override {
        in = tree.mkdir("in");
        out_parent = tree.mkdir("spool");
        conf = tree.file("norvd.conf");
        pid = tree.file("norvd.pid");
        log = tree.file("norvd.log");
    }
    // A configuration the daemon starts on, with extra lines at the end.
    std::string good(const std::string& extra = "") const {
        return "log " + log + "\n"
               "domain fidonet " + out_parent + "/outbound 2\n"
               "address 2:5020/9999@fidonet\n"
               "sysname Test\n"
               "sysop Tester\n"
               "location Nowhere\n"
               "nodeinfo TCP,IBN\n"
               "inbound " + in + "\n"
               "pid-file " + pid + "\n" + extra;
    }
    run_result check(const std::vector<std::string>& switches, const char* bin = NORVD_BIN) {
        std::vector<std::string> args = switches;
        args.push_back(conf);
        return run_program(bin, args, ENV, 30, tree.str());
    }
    temp_tree tree{"check"};
    std::string in, out_parent, conf, pid, log;
};

TEST_F(Check, AGoodConfigurationPassesAndNothingIsClaimed) {
    write_file(conf, good("iport 1\n"));
    for (const char* bin : {NORVD_BIN, NORVD9X_BIN}) {
        run_result r = check({"-n"}, bin);
        EXPECT_FALSE(r.timed_out) << bin;
        EXPECT_EQ(r.exit_code, 0) << bin << r.err;
        EXPECT_EQ(r.out, "") << bin;
        EXPECT_NE(r.err.find(conf + ": the daemon can start on this configuration"),
                  std::string::npos)
            << r.err;
    }
    // No pid file, no log file, no outbound flag: the check only looked.
    EXPECT_FALSE(path_exists(pid));
    EXPECT_FALSE(path_exists(log));
    EXPECT_FALSE(path_exists(out_parent + "/outbound"));
}

TEST_F(Check, QuietCheckSaysNothingButTheExitCode) {
    write_file(conf, good());
    run_result r = check({"-n", "-q"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    write_file(conf, good("bogus\n"));
    r = check({"-n", "-q"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "");
}

TEST_F(Check, VerboseAlsoDumpsAndQuits) {
    write_file(conf, good("node 2:5020/1 - secret\n"));
    for (const char* v : {"-v", "-vv", "-vvv"}) {
        run_result r = check({"-n", v});
        EXPECT_FALSE(r.timed_out) << v;
        EXPECT_EQ(r.exit_code, 0) << v << r.err;
        EXPECT_NE(r.out.find("sysname                  \"Test\""), std::string::npos) << v << r.out;
        EXPECT_NE(r.out.find("2:5020/1"), std::string::npos) << v;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << v;
    }
}

// Every problem is reported in one run, each after the line naming its file
// and line, and a keyword given twice is a warning with both places.
TEST_F(Check, EveryProblemWithItsFileAndLine) {
    std::string inc = tree.file("more.conf");
    write_file(inc, "sysop Other\noblksize 4k\n");
    write_file(conf, good("tzoff 90000\n"
                          "include " + inc + "\n"
                          "frobnicate 1\n"
                          "tzoff -86400\n"));
    run_result r = check({"-n"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const std::string& e = r.err;
    struct { std::string where, what; } expected[] = {
        {conf + ": line 10: error in configuration files", "90000: incorrect value"},
        {inc + ": line 2: error in configuration files", "4k: expecting a number"},
        {conf + ": line 12: error in configuration files", "frobnicate: unknown keyword"},
    };
    for (const auto& x : expected) {
        size_t at = e.find(x.where);
        ASSERT_NE(at, std::string::npos) << x.where << "\n" << e;
        EXPECT_NE(e.find(x.what, at), std::string::npos) << x.what << "\n" << e;
    }
    EXPECT_NE(e.find("+ "), std::string::npos);
    EXPECT_NE(e.find(inc + ": line 1: warning: `sysop' given again (before at " + conf +
                     ": line 5), the last one holds"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(conf + ": line 13: warning: `tzoff' given again (before at " + conf +
                     ": line 10)"),
              std::string::npos)
        << e;
    EXPECT_NE(e.find(conf + ": the daemon cannot start on this configuration"), std::string::npos);
}

struct machine_case {
    const char* name;
    std::string extra;        // appended to the good configuration
    std::string problem;      // expected in the console
    int exit_code;            // of the check; a start ends with the same
};

// Problems of the machine rather than of the file. The ones the daemon
// cannot work without fail the check and end a real start with exit 1;
// the others are reported and both go on.
TEST_F(Check, StartupChecksOfTheMachine) {
    std::string plain_file = tree.file("plain");
    write_file(plain_file, "x");
    const machine_case cases[] = {
        {"log in a missing directory", "log " + tree.file("nolog/norvd.log") + "\n",
         conf + ": line 10: log " + tree.file("nolog/norvd.log") + " cannot be opened for appending: {2} No such file or directory", 1},
        {"log below a plain file", "log " + plain_file + "/norvd.log\n",
         "log " + plain_file + "/norvd.log cannot be opened for appending: {20} Not a directory", 1},
        {"log is a directory", "log " + in + "\n",
         "log " + in + " cannot be opened for appending: is a directory", 1},
        // The reader refuses it, with its line.
        {"bindaddr that is no address", "bindaddr nohost\n",
         conf + ": line 10: error in configuration files\n", 1},
        {"outbound parent missing", "domain othernet " + tree.file("gone") + "/othernet 99\n",
         "outbound parent " + tree.file("gone") + ": {2} No such file or directory", 0},
        {"binary log in a missing directory", "binlog " + tree.file("nolog/norvd.bin") + "\n",
         "binlog " + tree.file("nolog/norvd.bin") + " cannot be opened for appending", 0},
    };
    for (const machine_case& c : cases) {
        write_file(conf, good(c.extra + "iport 1\n"));
        run_result r = check({"-n"});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find("? "), std::string::npos) << c.name;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << c.name << "\n" << r.err;
        if (c.exit_code == 0) continue;
        // A real start stops at the same problem, before the pid file.
        run_result s = check({"-s"});
        EXPECT_FALSE(s.timed_out) << c.name;
        EXPECT_EQ(s.exit_code, 1) << c.name << "\n" << s.err;
        EXPECT_NE(s.err.find(c.problem), std::string::npos) << c.name << "\n" << s.err;
        EXPECT_FALSE(path_exists(pid)) << c.name;
    }
}

// As root every directory is writable; elsewhere a read-only inbound is a
// problem the daemon cannot work without.
TEST_F(Check, ReadOnlyInbound) {
    std::string ro = tree.mkdir("ro");
    namespace fs = std::filesystem;
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    if (os_may_write(ro.c_str())) GTEST_SKIP() << "running with rights that write anywhere";
    write_file(conf, good("inbound-nonsecure " + ro + "\n"));
    run_result r = check({"-n"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("inbound-nonsecure " + ro + " cannot be written: {13} Permission denied"),
              std::string::npos)
        << r.err;
    fs::permissions(ro, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(Check, ABadPollAddressFailsTheCheck) {
    write_file(conf, good());
    run_result r = check({"-n", "-P", "foo"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("`foo' cannot be parsed as a Fido-style address"), std::string::npos);
    r = check({"-n", "-P", "2:5020/1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The check makes no poll.
    EXPECT_FALSE(path_exists(out_parent + "/outbound"));
}

} // namespace
