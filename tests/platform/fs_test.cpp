// Directory streams, the no-replace rename, free space and file handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/temp_tree.h"

namespace {

// Checks the platform layer's file functions on a temporary tree: listing directories, renaming
// with and without replacing, free space, file handles, positions beyond 32 bits and opening files
// that must not be links. Many of the calls return 1 for success and 0 for failure and leave the
// reason in os_errno(), which is read right after the failing call, before another can change it.
// list() drains a directory stream into a vector; a path that cannot be opened gives an empty
// vector, while even an empty directory gives its two dot entries.
std::vector<std::string> list(const std::string& path)
{
    std::vector<std::string> names;
    dir_stream* d = dir_open(path.c_str());
    if (!d)
        return names;
    while (dir_read(d))
        names.push_back(d->name);
    EXPECT_EQ(dir_close(d), 1);
    return names;
}

TEST(DirStream, EmptyDirectoryGivesDotEntriesThenEnd)
{
    temp_tree t;
    std::vector<std::string> names = list(t.path.string());
    // Directory order is not defined, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
}

TEST(DirStream, ListsEveryEntryOnceWithFirstKeptPending)
{
    temp_tree t;
    write_text(t.file("a.pkt"), "x");
    write_text(t.file("b.flo"), "y");
    os_mkdir(t.file("sub").c_str());
    dir_stream* d = dir_open((t.path.string() + "/").c_str()); // a trailing slash is fine
    ASSERT_NE(d, nullptr);
    // Opening already reads the first entry and marks it as pending. The first dir_read() has to
    // hand out that same entry instead of moving past it, or one name would be lost.
    EXPECT_EQ(d->first_pending, 1);
    std::string first = d->name; // ready right after open
    // A multiset keeps duplicates, so an entry returned twice fails the comparison at the end; a
    // plain set would hide it.
    std::multiset<std::string> seen;
    for (dir_stream* r = dir_read(d); r; r = dir_read(d)) {
        EXPECT_EQ(r, d);
        if (seen.empty()) {
            EXPECT_EQ(std::string(r->name), first); // the first read returns it unchanged
        }
        seen.insert(r->name);
    }
    EXPECT_EQ(dir_read(d), nullptr); // stays at the end
    EXPECT_EQ(dir_close(d), 1);
    EXPECT_EQ(seen, (std::multiset<std::string>{".", "..", "a.pkt", "b.flo", "sub"}));
}

TEST(DirStream, MissingOrEmptyPathsGiveNothing)
{
    temp_tree t;
    EXPECT_EQ(dir_open(t.file("missing").c_str()), nullptr);
    EXPECT_EQ(dir_open(""), nullptr);
    EXPECT_EQ(dir_open(nullptr), nullptr);
    // A null stream is accepted: reading gives the end and closing reports failure, so a caller
    // may pass on the result of a failed open.
    EXPECT_EQ(dir_read(nullptr), nullptr);
    EXPECT_EQ(dir_close(nullptr), 0);
}

TEST(StoredName, TheEntryAsItsDirectoryHoldsIt)
{
    temp_tree t;
    // The name mixes lower and upper case on purpose: the result has to match the directory entry
    // letter for letter.
    write_text(t.file("0064000a.OUT"), "x");
    os_mkdir(t.file("sub").c_str());
    char name[64] = "";
    ASSERT_EQ(os_stored_name(t.file("0064000a.OUT").c_str(), name, sizeof name), 1);
    EXPECT_STREQ(name, "0064000a.OUT");
    ASSERT_EQ(os_stored_name(t.file("sub").c_str(), name, sizeof name), 1);
    EXPECT_STREQ(name, "sub");
    EXPECT_EQ(os_stored_name(t.file("missing.out").c_str(), name, sizeof name), 0);
    EXPECT_EQ(os_stored_name(nullptr, name, sizeof name), 0);
}

TEST(RenameNoReplace, RefusesAnExistingTargetAndKeepsBoth)
{
    temp_tree t;
    write_text(t.file("from"), "new data");
    write_text(t.file("to"), "received earlier");
    // The refusal must leave both files as they were, so the contents of source and target are
    // checked as well as the error.
    EXPECT_EQ(os_rename_noreplace(t.file("from").c_str(), t.file("to").c_str()), 0);
    EXPECT_EQ(os_errno(), OS_EEXIST);
    EXPECT_EQ(read_text(t.file("to")), "received earlier");
    EXPECT_EQ(read_text(t.file("from")), "new data");
}

TEST(RenameNoReplace, MovesWhenTheTargetIsFree)
{
    temp_tree t;
    write_text(t.file("from"), "payload");
    EXPECT_EQ(os_rename_noreplace(t.file("from").c_str(), t.file("to").c_str()), 1);
    EXPECT_EQ(read_text(t.file("to")), "payload");
    // With a null result pointer os_stat() serves as a plain test for existence.
    EXPECT_FALSE(os_stat(t.file("from").c_str(), nullptr));
    // A missing source fails with its own error, not with "exists".
    EXPECT_EQ(os_rename_noreplace(t.file("from").c_str(), t.file("other").c_str()), 0);
    EXPECT_EQ(os_errno(), OS_ENOENT);
}

TEST(Rename, PlainRenameReplaces)
{
    temp_tree t;
    write_text(t.file("from"), "1");
    write_text(t.file("to"), "2");
    // The counterpart to the tests above: the ordinary rename succeeds on an existing target, and
    // its old content is gone.
    EXPECT_EQ(os_rename(t.file("from").c_str(), t.file("to").c_str()), 1);
    EXPECT_EQ(read_text(t.file("to")), "1");
}

TEST(FreeSpace, PositiveForTmpAndFailureForMissingPath)
{
    temp_tree t;
    EXPECT_GT(free_space_kb("/tmp"), 0);
    EXPECT_GT(free_space_kb(t.path.string().c_str()), 0);
    // Failure is -1 and not 0, since 0 is a possible answer for a full disk.
    EXPECT_EQ(free_space_kb(t.file("no/such/dir").c_str()), -1);
    EXPECT_EQ(os_errno(), OS_ENOENT);
}

TEST(Files, OpenFlagsReadWriteSeekTruncate)
{
    temp_tree t;
    std::string p = t.file("f");
    os_file f = os_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL);
    ASSERT_NE(f, OS_BAD_FILE);
    EXPECT_EQ(os_write(f, "hello world", 11), 11);
    EXPECT_EQ(os_close(f), 1);
    // Exclusive create of an existing file fails with "exists".
    EXPECT_EQ(os_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_EXCL), OS_BAD_FILE);
    EXPECT_EQ(os_errno(), OS_EEXIST);

    f = os_open(p.c_str(), OS_O_RDWR);
    ASSERT_NE(f, OS_BAD_FILE);
    // The last argument is the origin, 0 for the start and 2 for the end. From position 6 of the
    // 11 bytes of "hello world" 5 remain, so the read asking for 16 returns 5, and the next one 0
    // for the end of the file. The zeroed buffer terminates the text.
    EXPECT_EQ(os_seek(f, 6, 0), 6);
    char buf[16] = {};
    EXPECT_EQ(os_read(f, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(os_read(f, buf, sizeof buf), 0);
    EXPECT_EQ(os_seek(f, 0, 2), 11);
    // The position is still 11 when the file is cut to 5 bytes; fstat on the same handle must
    // already show the new size.
    EXPECT_EQ(os_ftruncate(f, 5), 1);
    os_stat_info st;
    EXPECT_EQ(os_fstat(f, &st), 1);
    EXPECT_EQ(st.size, 5);
    EXPECT_TRUE(st.is_file);
    EXPECT_EQ(os_fsync(f), 1);
    EXPECT_EQ(os_close(f), 1);

    // Append mode writes at the end without a seek, so "hello" becomes "hello!".
    f = os_open(p.c_str(), OS_O_WRONLY | OS_O_APPEND);
    EXPECT_EQ(os_write(f, "!", 1), 1);
    os_close(f);
    EXPECT_EQ(read_text(p), "hello!");

    f = os_open(p.c_str(), OS_O_WRONLY | OS_O_TRUNC | OS_O_TEXT);
    os_close(f);
    EXPECT_EQ(read_text(p), "");
}

TEST(Files, WriteAllWritesTheWholeBufferOrFails)
{
    temp_tree t;
    std::string path = t.file("all.bin");
    std::string data(3 << 20, '\0');
    // The period of 253 does not divide powers of two, so a block lost, repeated or misplaced
    // changes the bytes. After 4096 bytes, for example, the pattern stands at 4096 % 253 = 48 and
    // not at 0.
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i % 253);
    os_file f = os_open(path.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    ASSERT_NE(f, OS_BAD_FILE);
    EXPECT_TRUE(os_write_all(f, data.data(), data.size()));
    EXPECT_TRUE(os_write_all(f, "", 0));
    os_close(f);
    std::ifstream in(path, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 3 MiB of data twice.
    EXPECT_TRUE(back == data);

    f = os_open(path.c_str(), OS_O_RDONLY);
    ASSERT_NE(f, OS_BAD_FILE);
    // The handle is open for reading only, so the write has to be reported as a failure.
    EXPECT_FALSE(os_write_all(f, "x", 1));
    os_close(f);
}

TEST(Files, StatMkdirAndFileTime)
{
    temp_tree t;
    std::string d = t.file("dir");
    EXPECT_EQ(os_mkdir(d.c_str()), 1);
    EXPECT_EQ(os_mkdir(d.c_str()), 0);
    EXPECT_EQ(os_errno(), OS_EEXIST);
    os_stat_info st;
    ASSERT_EQ(os_stat(d.c_str(), &st), 1);
    EXPECT_TRUE(st.is_dir);
    EXPECT_FALSE(st.is_file);

    std::string f = t.file("dir/x");
    write_text(f, "abc");
    const int64_t when = 1700000000; // a fixed moment, to see it come back
    // The time is set after the file has been written, because writing would update it again.
    EXPECT_EQ(os_set_file_time(f.c_str(), when), 1);
    ASSERT_EQ(os_stat(f.c_str(), &st), 1);
    EXPECT_EQ(st.mtime, when);
    EXPECT_EQ(st.size, 3);
    os_stat_info ds;
    os_stat(d.c_str(), &ds);
    // A file and its directory are on the same file system, so their device numbers must agree.
    EXPECT_EQ(st.dev, ds.dev);

    EXPECT_EQ(os_rmdir(d.c_str()), 0); // not empty
    EXPECT_EQ(os_unlink(f.c_str()), 1);
    EXPECT_EQ(os_rmdir(d.c_str()), 1);
    EXPECT_EQ(os_stat(d.c_str(), &st), 0);
    EXPECT_EQ(os_errno(), OS_ENOENT);
}

} // namespace

// Stream positions past 4 GiB, as a resumed transfer of a large file needs
// them: written at an offset beyond 32 bits and read back from there.
TEST(StreamPosition, BeyondFourGibibytes) {
    temp_tree t;
    const std::string p = t.file("big");
    FILE* f = std::fopen(p.c_str(), "wb+");
    ASSERT_NE(f, nullptr);
    // 5 GiB plus 3 is 5368709123. Cut to 32 bits it would be 1073741827, so a position that loses
    // its upper half is noticed at once.
    const int64_t beyond = (int64_t(5) << 30) + 3;
    ASSERT_GE(os_max_file_size(), beyond);
    ASSERT_EQ(os_fseek(f, beyond, SEEK_SET), 0);
    EXPECT_EQ(os_ftell(f), beyond);
    // Writing past the end leaves a gap before the three bytes, which many file systems store
    // without using disk space for it.
    ASSERT_EQ(std::fwrite("xyz", 1, 3, f), 3u);
    EXPECT_EQ(os_ftell(f), beyond + 3);
    ASSERT_EQ(os_fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(os_ftell(f), beyond + 3);
    // A stream open for both reading and writing needs a positioning call between a write and a
    // read; this seek provides it and lands on the second of the three bytes.
    ASSERT_EQ(os_fseek(f, beyond + 1, SEEK_SET), 0);
    char c = 0;
    ASSERT_EQ(std::fread(&c, 1, 1, f), 1u);
    EXPECT_EQ(c, 'y');
    std::fclose(f);
}

#ifndef _WIN32
// Files the daemon writes in directories others share: a link of either
// kind, or something that is not a file, is refused before anything is
// written or truncated; a file of its own, new or old, opens as usual.
TEST(OwnFiles, LinksAndOtherThingsAreRefusedUntouched)
{
    temp_tree t;
    write_text(t.file("victim"), "keep me");
    std::filesystem::create_symlink(t.file("victim"), t.file("soft"));
    // The target of this link does not exist. An open with the create flag that followed the link
    // would make it, which the loop below checks for.
    std::filesystem::create_symlink(t.file("nothing-yet"), t.file("dangling"));
    std::filesystem::create_hard_link(t.file("victim"), t.file("hard"));
    struct refused_case {
        std::string path;
        int flags;
        os_own_refusal why;
    } cases[] = {
        {t.file("soft"), OS_O_WRONLY | OS_O_TRUNC, OWN_SYMLINK},
        {t.file("soft"), OS_O_WRONLY | OS_O_CREAT | OS_O_APPEND, OWN_SYMLINK},
        {t.file("dangling"), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, OWN_SYMLINK},
        {t.file("hard"), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, OWN_LINKS},
        {t.file("hard"), OS_O_RDONLY, OWN_LINKS},
        {"/dev/null", OS_O_WRONLY | OS_O_TRUNC, OWN_NOT_FILE},
        {t.str(), OS_O_RDONLY, OWN_NOT_FILE},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
        // Reset for every case, so that the reason left by the previous one cannot pass for this
        // one's.
        os_own_refusal why = OWN_OK;
        EXPECT_EQ(os_open_own(c.path.c_str(), c.flags, 0666, &why), OS_BAD_FILE);
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(read_text(t.file("victim")), "keep me");
        EXPECT_FALSE(std::filesystem::exists(t.file("nothing-yet")));
    }
    os_own_refusal why = OWN_OK;
    EXPECT_EQ(os_fopen_own(t.file("soft").c_str(), "wb", &why), nullptr);
    EXPECT_EQ(why, OWN_SYMLINK);
    EXPECT_EQ(os_fopen_own(t.file("hard").c_str(), "ab", &why), nullptr);
    EXPECT_EQ(why, OWN_LINKS);
    EXPECT_EQ(read_text(t.file("victim")), "keep me");

    // A missing file is a plain error, not a refusal.
    EXPECT_EQ(os_open_own(t.file("missing").c_str(), OS_O_WRONLY, 0666, &why), OS_BAD_FILE);
    EXPECT_EQ(why, OWN_OK);
    EXPECT_EQ(os_errno(), OS_ENOENT);
}

TEST(OwnFiles, OwnFilesAreCreatedTruncatedAndAppended)
{
    temp_tree t;
    const std::string p = t.file("own");
    // Starts with a refusal value, so that OWN_OK afterwards must have come from the call.
    os_own_refusal why = OWN_SYMLINK;
    os_file f = os_open_own(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, 0666, &why);
    ASSERT_NE(f, OS_BAD_FILE);
    EXPECT_EQ(why, OWN_OK);
    EXPECT_EQ(os_write(f, "first", 5), 5);
    os_close(f);

    // Append mode keeps the existing "first", while the "w" further down empties the file before
    // writing.
    std::FILE* s = os_fopen_own(p.c_str(), "ab", &why);
    ASSERT_NE(s, nullptr);
    EXPECT_GE(std::fputs(" second", s), 0);
    std::fclose(s);
    EXPECT_EQ(read_text(p), "first second");

    s = os_fopen_own(p.c_str(), "w", &why);
    ASSERT_NE(s, nullptr);
    std::fputs("new", s);
    std::fclose(s);
    EXPECT_EQ(read_text(p), "new");

    s = os_fopen_own(p.c_str(), "r", &why);
    ASSERT_NE(s, nullptr);
    char buf[8] = {};
    // The buffer has room for 8 bytes but the file holds just "new", so 3 are read.
    EXPECT_EQ(std::fread(buf, 1, sizeof buf, s), 3u);
    std::fclose(s);
}
#endif
