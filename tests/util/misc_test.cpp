// Received-name case and random numbers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/clock.h"
#include "util/misc.h"

namespace {

// A mode, a name before and after, and a piece of the log line that the conversion must leave.
struct case_case {
    int mode;
    const char* in;
    const char* out;
    const char* logged;
};

TEST(InboundNameCase, Modes) {
    const case_case cases[] = {
        {0, "Hello_World.Pkt", "Hello_World.Pkt", "nothing to do with filename case"},
        {1, "hello_World.pkt", "HELLO_WORLD.PKT", "uppercase filename"},
        {2, "HELLO_World.PKT", "hello_world.pkt", "lowercase filename"},
        {3, "hello_world.pkt", "Hello_World.Pkt", "mixing filename case"},
        {3, "HELLO2WORLD-x.TIC", "Hello2world-X.Tic", "mixing filename case"},
    };
    for (const case_case& c : cases) {
        // Level 8 lets the tracing lines in. They are checked before the second conversion below,
        // so the match can only come from the std::string form.
        log_capture cap(log_capture::file, 8);
        std::string s = c.in;
        inbound_name_case(s, c.mode);
        EXPECT_EQ(s, c.out);
        EXPECT_TRUE(cap.has(c.logged)) << c.logged;
        char buf[64];
        // The other form changes a character buffer in place, so it needs a writable copy of the
        // literal. In mode 3 a digit does not start a new word but "-" and "." do:
        // "HELLO2WORLD-x.TIC" becomes "Hello2world-X.Tic".
        snprintf(buf, sizeof buf, "%s", c.in);
        inbound_name_case(buf, c.mode);
        EXPECT_STREQ(buf, c.out);
    }
    // The lines are tracing: a file threshold of 7 leaves them out.
    log_capture quiet(log_capture::file, 7);
    std::string s = "x";
    inbound_name_case(s, 1);
    EXPECT_EQ(quiet.lines().size(), 0u);
}

TEST(RandomNumber, CurrentTimePlusRandom) {
    // The clock is read on both sides of the call because the second may change in between. The
    // result must be no lower than the first reading and at most RAND_MAX above the last.
    int64_t before = time_now();
    int64_t r = random_number();
    int64_t after = time_now();
    EXPECT_GE(r, before);
    EXPECT_LE(r, after + (int64_t)RAND_MAX);
}

// Run by the test below in child processes: writes the process's first
// random number to the file NORVD_RANDOM_OUT names.
TEST(RandomNumber, DISABLED_ChildWritesFirstNumber) {
    const char* out = os_getenv("NORVD_RANDOM_OUT");
    // Fails at once when the test is run by hand without the variable.
    ASSERT_NE(out, nullptr);
    std::ofstream(out) << random_number() << "\n";
}

// Packet names come from random_number: two processes started in the same
// second must not produce the same sequence.
TEST(RandomNumber, ProcessesStartedTogetherDiffer) {
    temp_tree dir;
    // On Linux this link leads to the running test program, which is then started twice as its own
    // child.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string a = dir.file("a"), b = dir.file("b");
    std::string run = "--gtest_also_run_disabled_tests "
                      "--gtest_filter=RandomNumber.DISABLED_ChildWritesFirstNumber >/dev/null";
    // The "&" puts the first child in the background so that the two overlap, and "wait" keeps the
    // shell until that one has finished too. Only then can both files be read. The quotes keep a
    // program path with spaces in one piece.
    std::string cmd = "NORVD_RANDOM_OUT=" + a + " '" + self + "' " + run + " & NORVD_RANDOM_OUT=" +
                      b + " '" + self + "' " + run + "; wait";
    int code = -1;
    ASSERT_EQ(OS_RUN_OK, os_run_shell(cmd.c_str(), &code));
    std::string ra = read_text(a), rb = read_text(b);
    // A child that did not run leaves no file, which reads as an empty string. These checks keep
    // that apart from two children that drew the same number.
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    EXPECT_NE(ra, rb);
}

} // namespace
