// Path creation, removal, truncation and exclusive creation on real files,
// with the log lines they leave.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/log_capture.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

// Gives the tests below a file with known content, replacing what was there. Binary mode keeps the
// bytes as passed, and the temporary stream closes at the end of the statement, so the next call
// in a test already finds the data on disk.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(MakePath, CreatesParents) {
    temp_tree d;
    std::string deep = d.file("a/b/c");
    EXPECT_EQ(make_path(deep.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(deep));
    // A directory that is already there counts as success, so callers need not check first.
    EXPECT_EQ(make_path(deep.c_str()), 1);
    // A trailing slash is accepted, and the component before it is made as well.
    EXPECT_EQ(make_path((deep + "/d/").c_str()), 1);
    EXPECT_TRUE(fs::is_directory(deep + "/d"));
}

TEST(MakePath, FileInTheWay) {
    temp_tree d;
    write_text(d.file("plain"), "x");
    // The file is the last component here and a middle one in the next call. Both must fail with
    // the same error, which is read right after each call, before another one can replace it.
    EXPECT_EQ(make_path(d.file("plain").c_str()), 0);
    EXPECT_EQ(os_errno(), OS_ENOTDIR);
    EXPECT_EQ(make_path(d.file("plain/sub").c_str()), 0);
    EXPECT_EQ(os_errno(), OS_ENOTDIR);
}

TEST(MakeParentPath, DirectoryOfAFile) {
    temp_tree d;
    std::string f = d.file("out/2:5020/0000ffff.pkt");
    EXPECT_EQ(make_parent_path(f.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(d.file("out/2:5020")));
    EXPECT_FALSE(fs::exists(f));
    // Without a separator there is no parent to make, and that is a success, not an error.
    EXPECT_EQ(make_parent_path("no-separator"), 1);
}

TEST(MakeParentPath, CutTo259) {
    temp_tree d;
    std::string base = d.path.string() + "/";
    // Subtracting the base length makes the part before "/f" exactly 300 characters however long
    // the temporary directory is, so position 259 falls inside the run of n.
    std::string longname = base + std::string(300 - base.size(), 'n') + "/f";
    EXPECT_EQ(make_parent_path(longname.c_str()), 1);
    // The cut leaves no separator after the long component, so only the
    // directories above it are made.
    EXPECT_FALSE(fs::exists(longname.substr(0, 259)));
    // Here the part before "/f" is 272 characters, so the cut falls inside the run of y. The last
    // separator left is the one after x, which is why x is made and the long directory is not.
    std::string two = base + "x/" + std::string(270 - base.size(), 'y') + "/f";
    EXPECT_EQ(make_parent_path(two.c_str()), 1);
    EXPECT_TRUE(fs::is_directory(base + "x"));
    EXPECT_FALSE(fs::exists(two.substr(0, two.size() - 2)));
}

TEST(DeleteFile, LogsBothOutcomes) {
    temp_tree d;
    log_capture cap(log_capture::file);
    std::string f = d.file("victim");
    write_text(f, "x");
    EXPECT_EQ(delete_file(f.c_str()), 1);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(delete_file(f.c_str()), 0);
    // The retrying variant leaves one line for a missing file, the same as the plain one, so three
    // calls give three lines in all.
    EXPECT_EQ(delete_file_retry(f.c_str()), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "unlinked `" + f + "'");
    EXPECT_EQ(lines[0].mark, ' ');
    std::string failed = "error unlinking `" + f + "': " + error_text(OS_ENOENT);
    EXPECT_EQ(lines[1].text, failed);
    EXPECT_EQ(lines[1].mark, '?');
    EXPECT_EQ(lines[2].text, failed);
}

TEST(DeleteFile, RetryDeletes) {
    temp_tree d;
    log_capture cap(log_capture::file, 4);
    std::string f = d.file("victim");
    write_text(f, "x");
    EXPECT_EQ(delete_file_retry(f.c_str()), 1);
    EXPECT_FALSE(fs::exists(f));
    EXPECT_EQ(cap.lines().size(), 0u); // success is a level-5 line
}

TEST(TruncateFile, ExistingAndMissing) {
    temp_tree d;
    log_capture cap(log_capture::file);
    std::string f = d.file("data.dt");
    write_text(f, "0123456789");
    EXPECT_EQ(truncate_file(f.c_str()), 1);
    EXPECT_EQ(fs::file_size(f), 0u);
    std::string missing = d.file("missing.dt");
    EXPECT_EQ(truncate_file(missing.c_str()), 0);
    // Truncating must not bring a missing file into being.
    EXPECT_FALSE(fs::exists(missing));
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "truncated " + f);
    EXPECT_EQ(lines[1].text,
              "cannot truncate `" + missing + "': " + std::string(error_text(OS_ENOENT)));
    EXPECT_EQ(lines[1].mark, '?');
}

TEST(CreateNewFile, OnlyOnce) {
    temp_tree d;
    log_capture cap(log_capture::file);
    std::string f = d.file("x.hr");
    EXPECT_EQ(create_new_file(f.c_str()), 1);
    EXPECT_TRUE(fs::exists(f));
    // The second call has to report 0 for a file that exists, so that a caller can tell whether it
    // was the one that made it. Neither outcome leaves a line in this capture.
    EXPECT_EQ(create_new_file(f.c_str()), 0);
    EXPECT_EQ(cap.lines().size(), 0u);
}

TEST(CreatePidFile, WritesPidAndLogs) {
    temp_tree d;
    std::string f = d.file("norvd.pid");
    {
        log_capture cap(log_capture::file);
        EXPECT_EQ(create_pid_file(f.c_str(), 2), 1);
        EXPECT_EQ(read_text(f), std::to_string(os_getpid()) + "\n");
        // The second argument is the log level of the failure. The file from the call above is
        // still there, so this one must fail without rewriting it.
        EXPECT_EQ(create_pid_file(f.c_str(), 2), 0);
        auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "created " + f);
        EXPECT_EQ(lines[1].text, "Can't create " + f + ": " + error_text(OS_EEXIST));
        EXPECT_EQ(lines[1].mark, '+');
        // The old content is untouched by the failed attempt.
        EXPECT_EQ(read_text(f), std::to_string(os_getpid()) + "\n");
    }
    {
        // The failure is logged at the caller's level (busy flags use 5).
        log_capture cap(log_capture::file, 4);
        // f is left over from the first block, so this attempt fails as well. Its message has
        // level 5, above the threshold of 4, and is dropped.
        EXPECT_EQ(create_pid_file(f.c_str(), 5), 0);
        EXPECT_EQ(cap.lines().size(), 0u);
    }
}

TEST(SetFileTime, BothTimes) {
    temp_tree d;
    std::string f = d.file("t");
    write_text(f, "x");
    EXPECT_EQ(set_file_time(f.c_str(), 1000000000), 1);
    os_stat_info st;
    // An assertion that stops the test, since st holds nothing to compare when os_stat fails. Just
    // the modification time is read back.
    ASSERT_EQ(os_stat(f.c_str(), &st), 1);
    EXPECT_EQ(st.mtime, 1000000000);
    EXPECT_EQ(set_file_time(d.file("missing").c_str(), 1000000000), 0);
}

} // namespace
