// The pid file at start-up: a leftover file is replaced and reported, a
// missing one is only traced, a path that cannot be removed is an error,
// and a file naming a running process is left alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "process/pidfile.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"

namespace {

class PidFile : public ::testing::Test {
protected:
    bool logged(int level, const std::string& msg) const { return log.has(level, msg); }
    temp_tree tree{"pidfile"};
    std::string path = tree.file("norvd.pid");
    log_capture log;
};

TEST_F(PidFile, FreshFileHoldsThePid) {
    ASSERT_EQ(pid_file_write(path.c_str(), nullptr), 1);
    EXPECT_EQ(read_text(path), std::to_string(os_getpid()) + "\n");
    std::vector<log_line> lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, 8);
    EXPECT_EQ(lines[0].text, "unlink_pid_file: " + path + ": " + error_text(OS_ENOENT));
    EXPECT_TRUE(logged(5, "created " + path));
}

TEST_F(PidFile, LeftoverFileIsReplacedAndReported) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("99999\nold contents that are longer than a pid\n", f);
    fclose(f);
    ASSERT_EQ(pid_file_write(path.c_str(), nullptr), 1);
    EXPECT_EQ(read_text(path), std::to_string(os_getpid()) + "\n");
    EXPECT_TRUE(logged(1, "unexpected pid_file: " + path + ": unlinked"));
    EXPECT_TRUE(logged(5, "created " + path));
}

TEST_F(PidFile, UnremovablePathIsAnErrorAndNoFileIsWritten) {
    ASSERT_TRUE(os_mkdir(path.c_str()));  // a directory where the pid file should be
    EXPECT_EQ(pid_file_write(path.c_str(), nullptr), 0);
    std::vector<log_line> lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text.rfind("unlink_pid_file: " + path + ": ", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[1].level, 1);
    EXPECT_EQ(lines[1].text.rfind("Can't create " + path + ": ", 0), 0u) << lines[1].text;
    os_stat_info st;
    ASSERT_TRUE(os_stat(path.c_str(), &st));
    EXPECT_TRUE(st.is_dir);
}

// The id of a process that has just ended (its slot reaped), so that no
// process answers to it for a while.
int gone_pid() {
    int64_t pid = os_spawn("/bin/true", {}, {}, "", "", "");
    if (pid <= 0) return 0;
    os_wait_process(pid, -1, nullptr);
    return (int)pid;
}

TEST_F(PidFile, FileOfARunningProcessIsLeftAlone) {
    // Process 1 runs for as long as the machine does.
    const std::string text = "1\n";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    int other = 0;
    EXPECT_EQ(pid_file_write(path.c_str(), &other), -1);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(read_text(path), text);
    EXPECT_FALSE(logged(1, "unexpected pid_file: " + path + ": unlinked"));
}

TEST_F(PidFile, FilesNamingNoRunningProcessAreReplaced) {
    const int gone = gone_pid();
    ASSERT_GT(gone, 0);
    const std::string cases[] = {
        std::to_string(gone) + "\n",          // a run that ended
        std::to_string(os_getpid()) + "\n",   // our own id, from an earlier life
        "", "\n", "abc\n", "-1\n", "12 34\n", "99999999999\n", "0\n",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        log.clear();
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        int other = -5;
        EXPECT_EQ(pid_file_write(path.c_str(), &other), 1);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(read_text(path), std::to_string(os_getpid()) + "\n");
        EXPECT_TRUE(logged(1, "unexpected pid_file: " + path + ": unlinked"));
        os_unlink(path.c_str());
    }
}

TEST_F(PidFile, ReadingTakesOnlyADecimalIdAndWhiteSpace) {
    struct read_case {
        const char* text;
        int pid;
    };
    const read_case cases[] = {
        {"4321\n", 4321}, {"4321\r\n", 4321}, {"4321", 4321}, {"4321  \n\n", 4321},
        {"", 0}, {"x1\n", 0}, {"12x\n", 0}, {"-12\n", 0}, {" 12\n", 0},
        {"2147483647\n", 2147483647}, {"2147483648\n", 0},
        {"1                         \n", 0},  // longer than any pid file we write
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.text);
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(c.text, f);
        fclose(f);
        EXPECT_EQ(pid_file_read(path.c_str()), c.pid);
    }
    os_unlink(path.c_str());
    EXPECT_EQ(pid_file_read(path.c_str()), 0);
}

}  // namespace
