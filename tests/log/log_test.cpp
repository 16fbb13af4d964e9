// The text log through its file: marks, line format, thresholds, no-log
// masks, the hook, the 1023-character cut, the empty line before a run's
// first line, the fatal level and the lock between threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "log/log.h"
#include "support/log_capture.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "platform/clock.h"
#include "platform/mask.h"

namespace {

const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month name comes from the fixed English table and not from strftime, so the program's locale
// cannot change it. tm_mon counts from 0 and indexes the table directly: day 7, tm_mon 2, 9:05:03
// gives "07 Mar 09:05:03".
std::string stamp_of(int64_t t) {
    struct tm lt;
    time_local(t, &lt);
    char buf[32];
    snprintf(buf, sizeof buf, "%02d %s %02d:%02d:%02d", lt.tm_mday, months[lt.tm_mon],
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    return buf;
}

// The time stamp of a file line, as a mask.
const char* const STAMP =
    "[0-3][0-9] [JFMASOND][aepuco][nbrylgptvc] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

// A literal text as a death-test pattern.
std::string regex_quote(const std::string& text) {
    std::string out;
    for (char c : text) {
        // The backslash goes in ahead of the special character, so "x.log" becomes "x\.log", and a
        // backslash in a path is doubled.
        if (strchr(".[]{}()*+?^$|\\", c)) out += '\\';
        out += c;
    }
    return out;
}

TEST(Log, MarksAndFileFormat) {
    log_capture cap(log_capture::file);
    // The clock is read on both sides of the calls, because the second in which a line gets
    // written cannot be known beforehand.
    int64_t before = time_now();
    Log(1, "one");
    Log(2, "two %d", 2);
    Log(3, "three");
    Log(4, "four");
    Log(10, "ten");
    int64_t after = time_now();
    const struct {
        char mark;
        const char* msg;
    } expected[] = {{'?', "one"}, {'+', "two 2"}, {'-', "three"}, {' ', "four"}, {' ', "ten"}};
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 5u);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].mark, expected[i].mark);
        EXPECT_EQ(lines[i].text, expected[i].msg);
        // The file shows the thread id modulo 65536, so an id of 70000 would appear as 4464.
        EXPECT_EQ(lines[i].tid, os_thread_id() % 65536);
        EXPECT_TRUE(mask_match(STAMP, lines[i].stamp.c_str(), false)) << lines[i].stamp;
        bool in_range = false;
        // A stamp carries no year and is not parsed back. Each second from before to after, both
        // included, is formatted instead and compared as text, so a run that crosses a second or a
        // month still passes.
        for (int64_t t = before; t <= after; ++t) in_range |= lines[i].stamp == stamp_of(t);
        EXPECT_TRUE(in_range) << lines[i].stamp;
    }
    // Every line ends with a line feed and nothing else.
    std::string text = cap.text();
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

TEST(Log, FileThreshold) {
    struct {
        int loglevel;
        int written;   // how many of the levels 1..5 reach the file
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}};
    // A level is written when it is not above the threshold: loglevel 3 lets 1, 2 and 3 through,
    // and 0 lets none. Each case has its own capture, so no lines carry over from the case before.
    for (auto& c : cases) {
        log_capture cap(log_capture::file, c.loglevel);
        for (int level = 1; level <= 5; ++level) Log(level, "level %d", level);
        auto msgs = cap.messages();
        ASSERT_EQ((int)msgs.size(), c.written) << "loglevel " << c.loglevel;
        for (int i = 0; i < c.written; ++i) EXPECT_EQ(msgs[i], "level " + std::to_string(i + 1));
    }
}

// Both negative levels are numerically below the file threshold, so comparing with the threshold
// alone would let them in. The level 2 line shows that the file does receive messages.
TEST(Log, NegativeLevelsNeverInFile) {
    log_capture cap(log_capture::file);
    Log(-1, "scan\r");
    Log(-5, "42%%");
    Log(2, "kept");
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "kept");
}

TEST(Log, LongMessageCut) {
    log_capture cap(log_capture::file);
    // The text is well past the limit, and the single message expected below also shows that the
    // rest is dropped and not carried on to a second line.
    std::string big(3000, 'a');
    Log(1, "%s", big.c_str());
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], std::string(1023, 'a'));
}

TEST(Log, NologMasksIgnoreCase) {
    // A mask has to cover the whole message. "skip?" takes exactly one more character, so it drops
    // "skipX" but not "skipXY"; "[0-9]*" drops "7 lines" for its leading digit.
    log_capture cap(log_capture::file, 10, {"*secret*", "skip?", "[0-9]*"});
    Log(1, "a SECRET b");
    Log(2, "skipX");
    Log(2, "skipXY");
    Log(3, "7 lines");
    Log(3, "kept");
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "skipXY");
    EXPECT_EQ(msgs[1], "kept");
}

// Returning 0 drops the message, and 1 lets it go on with whatever text and level the hook leaves
// behind. The comparisons use a copy, so overwriting msg does not affect the later check.
int test_hook(char* msg, size_t cap, int* level) {
    std::string m = msg;
    if (m == "drop me") return 0;
    if (m == "rewrite me") {
        snprintf(msg, cap, "rewritten");
        *level = 2;
    }
    if (m == "demote me") *level = 9;
    return 1;
}

TEST(Log, HookRewritesRelevelsAndSuppresses) {
    // With threshold 5 the order of steps shows: "demote me" enters at level 1, leaves the hook at
    // 9 and is not written, so the threshold is applied after the hook. "rewrite me" goes from 4
    // to 2 and so gets the mark '+'.
    log_capture cap(log_capture::file, 5);
    log_set_hook(test_hook);
    Log(1, "drop me");
    Log(4, "rewrite me");
    Log(1, "demote me");
    Log(1, "untouched");
    // The hook is removed before any assertion, so an early return from a failed one cannot leave
    // it set for later tests. The same "drop me" now reaches the file.
    log_set_hook(nullptr);
    Log(1, "drop me");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "rewritten");
    EXPECT_EQ(lines[0].mark, '+');
    EXPECT_EQ(lines[1].text, "untouched");
    EXPECT_EQ(lines[2].text, "drop me");
}

TEST(Log, NoFileUntilConfigured) {
    temp_tree d;
    std::string path = d.file("x.log");
    log_apply(10, -100, path.c_str(), {});
    // The empty name replaces the path before anything is logged, so the check below also shows
    // that setting a path does not create the file.
    log_apply(10, -100, "", {});
    Log(1, "nowhere");
    EXPECT_FALSE(std::filesystem::exists(path));
    log_apply(1, 1, "", {});
}

// The file is opened per line, so a log rotated away is simply made anew.
TEST(Log, FileReopenedPerLine) {
    log_capture cap(log_capture::file);
    Log(1, "before");
    // With a handle kept open, "after" could follow the renamed file into ".old" and be absent
    // from the path read below.
    std::filesystem::rename(cap.file_path(), cap.file_path() + ".old");
    Log(1, "after");
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0], "after");
}

// The empty line belongs to the first file line of a process, so the check
// runs in a fresh copy of the test program; the file name travels to it in
// the environment.
TEST(LogDeathTest, FirstLineOfRunFollowsEmptyLine) {
    // The "threadsafe" style starts the test program again and runs this test from its top, so the
    // lines before EXPECT_EXIT run in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* inherited = os_getenv("NORVD_LOG_FIRST_LINE_FILE");
    std::optional<temp_tree> d;
    std::string path;
    // The child must take the parent's path, or it would write to a directory of its own. An empty
    // value counts as unset, which lets the reset further down work when the test is repeated in
    // one process.
    if (inherited && *inherited) {
        path = inherited;
    } else {
        d.emplace();
        path = d->file("first.log");
        os_setenv("NORVD_LOG_FIRST_LINE_FILE", path.c_str());
    }
    EXPECT_EXIT(
        {
            log_apply(10, -100, path.c_str(), {});
            Log(2, "first");
            Log(2, "second");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    os_setenv("NORVD_LOG_FIRST_LINE_FILE", "");
    std::string text = read_text(path);
    std::string expected = std::string("\n+ ") + STAMP + " [[0-9]*] first\n+ " + STAMP +
                           " [[0-9]*] second\n";
    EXPECT_TRUE(mask_match(expected.c_str(), text.c_str(), false)) << text;
}

// The level 0 message matches the mask, so neither console nor file gets it, yet the process must
// still end. If Log returned, exit(0) would give the wrong code.
TEST(LogDeathTest, FatalEndsWithCodeOneEvenWhenSuppressed) {
    GTEST_FLAG_SET(death_test_style, "fast");
    temp_tree d;
    std::string path = d.file("fatal.log");
    EXPECT_EXIT(
        {
            log_apply(10, 10, path.c_str(), {"*fatal*"});
            Log(0, "a FATAL thing");
            exit(0);
        },
        ::testing::ExitedWithCode(1), "^$");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LogDeathTest, FatalLineOnConsoleAndInFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    temp_tree d;
    std::string path = d.file("fatal.log");
    // Thirty spaces and a carriage return before each line; a progress line
    // has no line feed.
    EXPECT_EXIT(
        {
            log_apply(10, 10, path.c_str(), {});
            Log(2, "warn");
            Log(-1, "progress");
            Log(0, "boom %d", 7);
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^ {30}\r\\+ [0-9]{2}:[0-9]{2} \\[[0-9]+\\] warn\n"
        " {30}\r  [0-9]{2}:[0-9]{2} \\[[0-9]+\\] progress"
        " {30}\r! [0-9]{2}:[0-9]{2} \\[[0-9]+\\] boom 7\n$");
    std::string text = read_text(path);
    // The fatal line directly follows the warning, which leaves no room for the progress message
    // between them.
    EXPECT_NE(text.find("] warn\n! "), std::string::npos) << text;
    EXPECT_NE(text.find("] boom 7\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("progress"), std::string::npos) << text;
}

TEST(LogDeathTest, ConsoleThresholdBeforeConfiguration) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            log_apply(1, 1, "", {});
            Log(2, "not shown");
            Log(1, "shown");
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^ {30}\r\\? [0-9]{2}:[0-9]{2} \\[[0-9]+\\] shown\n$");
}

TEST(LogDeathTest, CannotOpenOnStderr) {
    GTEST_FLAG_SET(death_test_style, "fast");
    temp_tree d;
    // The "missing" directory is never created, so opening fails. The report appears although the
    // console threshold is -100, and exit code 0 shows that the program carries on.
    std::string path = d.file("missing/x.log");
    EXPECT_EXIT(
        {
            log_apply(10, -100, path.c_str(), {});
            Log(1, "lost");
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^" + regex_quote("Cannot open " + path + ": " + error_text(OS_ENOENT) + "!\n") + "$");
}

// The threads share one object: done is atomic because each of them adds to it, while lines_each
// is only read.
struct writer_state {
    std::atomic<int> done{0};
    int lines_each = 200;
};

void writer(void* arg) {
    writer_state* s = static_cast<writer_state*>(arg);
    for (int i = 0; i < s->lines_each; ++i)
        Log(2, "thread line %d of a text long enough to be worth interleaving", i);
    // Counting comes after the last Log call has returned, so once done equals the number of
    // threads, all their lines have been handed to the logger.
    s->done++;
}

TEST(Log, ThreadsNeverInterleaveWithinALine) {
    log_capture cap(log_capture::file);
    writer_state s;
    const int threads = 4;
    for (int i = 0; i < threads; ++i) ASSERT_GE(os_thread_create(writer, &s, 256 * 1024), 0);
    // The time limit turns a deadlock in the logger into a failed assertion, not a test run that
    // hangs.
    uint64_t deadline = os_monotonic_ms() + 30000;
    while (s.done.load() < threads && os_monotonic_ms() < deadline) os_sleep_ms(5);
    ASSERT_EQ(s.done.load(), threads);
    auto lines = cap.lines();
    // Four threads with 200 lines each make 800. The count matters beside the mask below, whose
    // '*' could also accept two messages run together on one line.
    ASSERT_EQ((int)lines.size(), threads * s.lines_each);
    for (const log_line& l : lines) {
        EXPECT_EQ(l.mark, '+');
        EXPECT_TRUE(mask_match("thread line [0-9]* of a text long enough to be worth interleaving",
                               l.text.c_str(), false))
            << l.text;
    }
}

} // namespace
