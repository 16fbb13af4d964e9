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

namespace {

std::vector<std::pair<int, std::string>> lines;

int record(char* msg, size_t, int* level) {
    lines.emplace_back(*level, msg);
    return 0;
}

std::string read_file(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

class PidFile : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = os_getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvd-pidfile-" +
              std::to_string(os_getpid());
        ASSERT_TRUE(os_mkdir(dir.c_str()));
        path = dir + "/norvd.pid";
        lines.clear();
        log_set_hook(record);
    }
    void TearDown() override {
        log_set_hook(nullptr);
        os_unlink(path.c_str());
        os_rmdir(path.c_str());
        os_rmdir(dir.c_str());
    }
    bool logged(int level, const std::string& msg) const {
        for (const auto& l : lines)
            if (l.first == level && l.second == msg) return true;
        return false;
    }
    std::string dir, path;
};

TEST_F(PidFile, FreshFileHoldsThePid) {
    ASSERT_EQ(pid_file_write(path.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(path), std::to_string(os_getpid()) + "\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].first, 8);
    EXPECT_EQ(lines[0].second, "unlink_pid_file: " + path + ": " + error_text(OS_ENOENT));
    EXPECT_TRUE(logged(5, "created " + path));
}

TEST_F(PidFile, LeftoverFileIsReplacedAndReported) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("99999\nold contents that are longer than a pid\n", f);
    fclose(f);
    ASSERT_EQ(pid_file_write(path.c_str(), nullptr), 1);
    EXPECT_EQ(read_file(path), std::to_string(os_getpid()) + "\n");
    EXPECT_TRUE(logged(1, "unexpected pid_file: " + path + ": unlinked"));
    EXPECT_TRUE(logged(5, "created " + path));
}

TEST_F(PidFile, UnremovablePathIsAnErrorAndNoFileIsWritten) {
    ASSERT_TRUE(os_mkdir(path.c_str()));  // a directory where the pid file should be
    EXPECT_EQ(pid_file_write(path.c_str(), nullptr), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 1);
    EXPECT_EQ(lines[0].second.rfind("unlink_pid_file: " + path + ": ", 0), 0u) << lines[0].second;
    EXPECT_EQ(lines[1].first, 1);
    EXPECT_EQ(lines[1].second.rfind("Can't create " + path + ": ", 0), 0u) << lines[1].second;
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
    EXPECT_EQ(read_file(path), text);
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
        lines.clear();
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        int other = -5;
        EXPECT_EQ(pid_file_write(path.c_str(), &other), 1);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(read_file(path), std::to_string(os_getpid()) + "\n");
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
