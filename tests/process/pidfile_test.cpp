// The pid file at start-up: a leftover file is replaced and reported, a
// missing one is only traced, and a path that cannot be removed is an error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/fs.h"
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
    ASSERT_EQ(pid_file_write(path.c_str()), 1);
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
    ASSERT_EQ(pid_file_write(path.c_str()), 1);
    EXPECT_EQ(read_file(path), std::to_string(os_getpid()) + "\n");
    EXPECT_TRUE(logged(1, "unexpected pid_file: " + path + ": unlinked"));
    EXPECT_TRUE(logged(5, "created " + path));
}

TEST_F(PidFile, UnremovablePathIsAnErrorAndNoFileIsWritten) {
    ASSERT_TRUE(os_mkdir(path.c_str()));  // a directory where the pid file should be
    EXPECT_EQ(pid_file_write(path.c_str()), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, 1);
    EXPECT_EQ(lines[0].second.rfind("unlink_pid_file: " + path + ": ", 0), 0u) << lines[0].second;
    EXPECT_EQ(lines[1].first, 1);
    EXPECT_EQ(lines[1].second.rfind("Can't create " + path + ": ", 0), 0u) << lines[1].second;
    os_stat_info st;
    ASSERT_TRUE(os_stat(path.c_str(), &st));
    EXPECT_TRUE(st.is_dir);
}

}  // namespace
