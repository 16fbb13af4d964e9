// Receiving into the inbound: opening partials (size checks, free space),
// the test for a file already present, the final move with name case,
// overwrite masks and unique-name bumping, rejection, and names that try
// to leave the inbound.
#include <algorithm>
#include <climits>

#include "inbound/names.h"
#include "inbound/partial.h"
#include "inbound_test_util.h"
#include "util/files.h"

using namespace inb_test;

namespace {

constexpr int64_t T = 1700000000;

std::string pair_hr(const env& e) {
    std::vector<std::string> hr = with_ext(e.area(), ".hr");
    return hr.size() == 1 ? e.area() + "/" + hr[0] : "";
}

// ---- opening a partial ----

struct open_case {
    const char* what;
    int64_t size;        // announced, and in the record
    int64_t time;
    bool opened;
    long position;       // of the stream, when opened
    bool emptied;        // "Partial size ..." logged
};

class OpenPartial : public ::testing::TestWithParam<open_case> {};

// A partial of 100 bytes whose record matches the announced file.
TEST_P(OpenPartial, OversizedPartialIsEmptiedOnceAndBadSizesRefused) {
    const open_case& c = GetParam();
    env e;
    write_file(e.in + "/0000abcd.hr", "test.zip " + std::to_string(c.size) + " " +
                                          std::to_string(c.time) + " 2:100/1@fidonet\n");
    write_file(e.in + "/0000abcd.dt", std::string(100, 'd'));
    FILE* f = e.open("test.zip", c.size, c.time);
    EXPECT_EQ(f != nullptr, c.opened);
    if (f) {
        EXPECT_EQ(ftell(f), c.position);
        fclose(f);
        EXPECT_EQ((long)fs::file_size(e.in + "/0000abcd.dt"), c.position);
    } else {
        EXPECT_EQ(fs::file_size(e.in + "/0000abcd.dt"), 100u);  // nothing touched
        EXPECT_TRUE(e.log->has(1, "test.zip: bad file size or time (" + std::to_string(c.size) +
                                      ", " + std::to_string(c.time) + "), refused"));
    }
    EXPECT_EQ(e.log->has(1, "Partial size 100 > " + std::to_string(c.size) +
                                " (file size), delete partial"),
              c.emptied);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, OpenPartial,
    ::testing::Values(open_case{"larger", 300, T, true, 100, false},
                      open_case{"equal", 100, T, true, 100, false},
                      open_case{"smaller", 50, T, true, 0, true},
                      open_case{"one", 1, T, true, 0, true},
                      open_case{"zero", 0, T, true, 0, true},
                      open_case{"negative", -5, T, false, 0, false},
                      open_case{"most_negative", INT64_MIN, T, false, 0, false},
                      open_case{"negative_time", 300, -1, false, 0, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(OpenPartial, ResumesAtTheEndOfWhatCame) {
    env e;
    FILE* f = e.open("test.zip", 300, T);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 0);
    fwrite("0123456789", 1, 10, f);
    fclose(f);
    f = e.open("test.zip", 300, T + 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 10);
    fclose(f);
    EXPECT_EQ(with_ext(e.in, ".dt").size(), 1u);
}

struct space_case {
    const char* what;
    int security;
    bool limit_secure;     // minfree is half the free space, else -1
    bool limit_nonsecure;  // minfree-nonsecure likewise
    int64_t size_quarters; // announced size in quarters of the free space
    bool temp_inbound;
    bool opened;
};

class FreeSpace : public ::testing::TestWithParam<space_case> {};

TEST_P(FreeSpace, RefusesWhatDoesNotFitAboveTheLimit) {
    const space_case& c = GetParam();
    env e;
    if (c.temp_inbound) e.use_temp_inbound();
    int64_t free_kb = free_space_kb(e.in.c_str());
    ASSERT_GT(free_kb, 4096);
    if (free_kb / 2 > INT_MAX) GTEST_SKIP() << "free space beyond the limit's range";
    // Half the free space as the limit; a quarter of it more or less is a
    // margin no other writer on the disk can eat up during the test.
    int limit = (int)(free_kb / 2);
    e.cfg.minfree = c.limit_secure ? limit : -1;
    e.cfg.minfree_nonsecure = c.limit_nonsecure ? limit : -1;
    int64_t size = free_kb / 4 * c.size_quarters * 1024;
    FILE* f = e.open("big.zip", size, T, c.security);
    EXPECT_EQ(f != nullptr, c.opened);
    if (f) fclose(f);
    // Both directories share one disk; the message names the one whose
    // figure was smaller, which other writers can tip either way.
    bool named = e.log->has_prefix(1, "no enough free space in " + e.in + " (") ||
                 (c.temp_inbound && e.log->has_prefix(1, "no enough free space in " + e.temp + " ("));
    EXPECT_EQ(named, !c.opened);
    // A refused file leaves no pair; an opened one keeps the one it has.
    EXPECT_EQ(with_ext(e.area(), ".hr").size(), c.opened ? 1u : 0u);
    EXPECT_EQ(with_ext(e.area(), ".dt").size(), c.opened ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FreeSpace,
    ::testing::Values(space_case{"fits", 2, true, false, 1, false, true},
                      space_case{"too_big", 2, true, false, 4, false, false},
                      space_case{"too_big_via_temp", 2, true, false, 4, true, false},
                      space_case{"secure_unlimited", 2, false, true, 4, false, true},
                      space_case{"nonsecure_limited", 1, false, true, 4, false, false},
                      space_case{"nonsecure_unlimited", 1, true, false, 4, false, true}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- a file already present ----

TEST(InboundHave, SameSizeAndTimeUpToTheLowestBit) {
    env e;
    write_file(e.in + "/readme.txt", "12345");
    set_file_time((e.in + "/readme.txt").c_str(), T);
    struct row { const char* name; int64_t size; int64_t time; bool have; };
    const row rows[] = {
        {"readme.txt", 5, T, true},      {"readme.txt", 5, T + 1, true},
        {"readme.txt", 5, T + 2, false}, {"readme.txt", 5, T - 1, false},
        {"readme.txt", 6, T, false},     {"README.TXT", 5, T, false},
        {"read\\x6de.txt", 5, T, true},  {"nothere.txt", 5, T, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        char path[PATH_BUF];
        EXPECT_EQ(inbound_have(r.name, r.size, r.time, e.in.c_str(), path), r.have);
        if (r.have) {
            EXPECT_EQ(std::string(path), e.in + "/readme.txt");
        }
    }
}

// ---- storing ----

TEST(Finish, MovesSetsTimeAndClearsThePair) {
    env e;
    e.use_temp_inbound();
    std::string final_path;
    ASSERT_EQ(e.receive("test.zip", "hello", T, &final_path), 1);
    EXPECT_EQ(final_path, e.in + "/test.zip");
    EXPECT_EQ(read_file(final_path), "hello");
    os_stat_info st;
    ASSERT_TRUE(os_stat(final_path.c_str(), &st));
    EXPECT_EQ(st.mtime, T);
    EXPECT_TRUE(entries(e.temp).empty());
    EXPECT_EQ(entries(e.in), std::set<std::string>{"test.zip"});
    EXPECT_TRUE(e.log->has(2, "test.zip -> " + final_path));
}

struct bump_case {
    const char* what;
    const char* name;
    std::vector<const char*> finals;  // stored names of successive receptions
};

class Bumping : public ::testing::TestWithParam<bump_case> {};

TEST_P(Bumping, KeepsEveryEarlierFile) {
    const bump_case& c = GetParam();
    env e;
    for (size_t i = 0; i < c.finals.size(); ++i) {
        SCOPED_TRACE(i);
        std::string data = "copy " + std::to_string(i);
        std::string final_path;
        ASSERT_EQ(e.receive(c.name, data, T, &final_path), 1);
        EXPECT_EQ(final_path, e.in + "/" + c.finals[i]);
        EXPECT_EQ(read_file(final_path), data);
    }
    EXPECT_EQ(entries(e.in).size(), c.finals.size());  // all kept, no pair left
    if (c.finals.size() > 1) {
        EXPECT_TRUE(e.log->has_prefix(2, "error renaming `"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, Bumping,
    ::testing::Values(
        bump_case{"last_char", "test.zip", {"test.zip", "test.ziq", "test.zir"}},
        bump_case{"packet", "12345678.pkt", {"12345678.pkt", "12345679.pkt", "1234567a.pkt"}},
        bump_case{"arcmail", "0000ffff.mo0", {"0000ffff.mo0", "0000fffg.mo0"}},
        bump_case{"tic", "abc.tic", {"abc.tic", "abd.tic"}},
        bump_case{"request", "00640001.req", {"00640001.req", "00640002.req"}},
        bump_case{"after_z", "test.ziz", {"test.ziz", "test.zjz"}},
        bump_case{"capital", "TEST.ZIY", {"TEST.ZIY", "TEST.ZIZ", "TEST.ZJZ"}}),
    [](const auto& info) { return std::string(info.param.what); });

// When no bumped name is left a number is added to the name, before its
// extension, so that a complete file is always stored. A bump never
// reaches into the directory part (in/.pkt must not become io/.pkt in a
// neighbouring directory).
TEST(Bumping, RunsOutIntoNumberedNames) {
    struct row { const char* name; std::vector<const char*> taken; const char* stored; };
    const row rows[] = {
        {"z", {"z"}, "z_1"},
        {"a.z", {"a.z"}, "a_1.z"},
        {"a._", {"a._", "a_1._"}, "a_2._"},
        {"\\x2e\\x2e", {"__"}, "___1"},
        {"x.pkt", {"x.pkt", "y.pkt", "z.pkt"}, "x_1.pkt"},
        {".pkt", {".pkt"}, ".pkt_1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        fs::create_directories(e.root + "/io");
        std::set<std::string> expect;
        for (const char* n : r.taken) {
            write_file(e.in + "/" + n, "old");
            expect.insert(n);
        }
        expect.insert(r.stored);
        std::string final_path;
        ASSERT_EQ(e.receive(r.name, "new", T, &final_path), 1);
        EXPECT_EQ(final_path, e.in + "/" + r.stored);
        EXPECT_EQ(read_file(final_path), "new");
        os_stat_info st;
        ASSERT_TRUE(os_stat(final_path.c_str(), &st));
        EXPECT_EQ(st.mtime, T);
        for (const char* n : r.taken) EXPECT_EQ(read_file(e.in + "/" + n), "old");
        EXPECT_EQ(entries(e.in), expect);  // no pair left
        EXPECT_EQ(entries(e.root), (std::set<std::string>{"in", "io", "temp"}));
        EXPECT_TRUE(entries(e.root + "/io").empty());
    }
}

TEST(Bumping, NumberedNamesStayWithinThePathLimit) {
    // Long enough that the path limit binds before the one for a name.
    const std::string dir = "/srv/fidonet/inbnd/";
    const size_t n = PATH_MAX_CHARS - dir.size();
    const std::string in = "/in/";
    struct row { std::string path; unsigned n; std::string expect; };
    const row rows[] = {
        {dir + "x.z", 7, dir + "x_7.z"},
        {dir + "archive.tar.gz", 12, dir + "archive.tar_12.gz"},
        {dir + ".profile", 1, dir + ".profile_1"},
        {dir + "plain", 3, dir + "plain_3"},
        // Cut to fit: the stem gives way first, then the extension.
        {dir + std::string(n - 2, 'a') + ".z", 10, dir + std::string(n - 2 - 3, 'a') + "_10.z"},
        {dir + "a." + std::string(n - 2, 'e'), 1, dir + "a." + std::string(n - 2 - 2, 'e') + "_1"},
        {std::string(PATH_MAX_CHARS - 2, 'd') + "/x", 1, ""},
        // Under a short directory the name itself stays within its limit.
        {in + std::string(FILE_NAME_MAX - 1, 'a') + ".z", 10,
         in + std::string(FILE_NAME_MAX - 5, 'a') + "_10.z"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path.substr(0, 40));
        std::string got = numbered_name(r.path, r.n);
        EXPECT_EQ(got, r.expect);
        EXPECT_LE(got.size(), (size_t)PATH_MAX_CHARS);
        EXPECT_LE(got.size() - std::min(got.size(), got.rfind('/') + 1), (size_t)FILE_NAME_MAX);
    }
}

// A name too long for the file system is stored under a shortened one: the
// stem gives way, the extension (which says what the file is) stays.
TEST(FinalPath, LongNamesAreShortenedKeepingTheExtension) {
    struct row { std::string dir, wire, expect; bool shortened; };
    const std::string deep = "/" + std::string(200, 'd');
    const row rows[] = {
        {"/in", "short.pkt", "/in/short.pkt", false},
        {"/in", std::string(FILE_NAME_MAX, 'n'), "/in/" + std::string(FILE_NAME_MAX, 'n'), false},
        {"/in", std::string(300, 'n') + ".pkt",
         "/in/" + std::string(FILE_NAME_MAX - 4, 'n') + ".pkt", true},
        {"/in", std::string(300, 'n'), "/in/" + std::string(FILE_NAME_MAX, 'n'), true},
        {deep, std::string(100, 'n') + ".tic",
         deep + "/" + std::string(PATH_MAX_CHARS - deep.size() - 1 - 4, 'n') + ".tic", true},
        {"/in", "x." + std::string(300, 'e'), "/in/x." + std::string(FILE_NAME_MAX - 2, 'e'), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.wire.substr(0, 40));
        bool shortened = !r.shortened;
        EXPECT_EQ(inbound_final_path(r.dir.c_str(), r.wire.c_str(), 0, &shortened), r.expect);
        EXPECT_EQ(shortened, r.shortened);
    }
}

// Only when every numbered name is taken too, or the move fails for good,
// is the file refused; its data then stays in a pair that no clean-up
// removes, since in ND mode the sender has been told it arrived.
TEST(Bumping, RefusedOnlyWhenEveryNameIsTaken) {
    env e;
    e.cfg.kill_old_partial_files = 60;
    write_file(e.in + "/a.z", "old");
    for (int i = 1; i <= 1000; ++i) write_file(e.in + "/a_" + std::to_string(i) + ".z", "old");
    std::string final_path = "x";
    EXPECT_EQ(e.receive("a.z", "new", T, &final_path), 0);
    EXPECT_EQ(final_path, "");
    std::string hr = pair_hr(e);
    ASSERT_NE(hr, "");
    std::string dt = hr.substr(0, hr.size() - 2) + "dt";
    EXPECT_EQ(read_file(dt), "new");
    EXPECT_TRUE(e.log->has(1, "cannot rename a.z to it's realname! (data stored in " + dt + ")"));
    EXPECT_FALSE(fs::exists(e.in + "/a_1001.z"));

    // The data carries the announced time, long past; another file's
    // reception leaves it all the same.
    ASSERT_EQ(e.receive("other.txt", "more", T, &final_path), 1);
    EXPECT_EQ(read_file(dt), "new");
    EXPECT_TRUE(fs::exists(hr));
    // Once a name is free again the same file is stored from its pair.
    fs::remove(e.in + "/a_500.z");
    FILE* f = e.open("a.z", 3, T);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ftell(f), 3);
    fclose(f);
    char fp[PATH_BUF];
    ASSERT_EQ(inbound_finish("a.z", 3, T, e.remote, 1, e.in.c_str(), fp, nullptr, &e.cfg), 1);
    EXPECT_EQ(std::string(fp), e.in + "/a_500.z");
    EXPECT_EQ(read_file(fp), "new");
    EXPECT_EQ(pair_hr(e), "");
}

TEST(Overwrite, MaskReplacesExceptMail) {
    env e;
    e.cfg.overwrite = {"*.TXT", "*.pkt", "*.su0"};
    write_file(e.in + "/readme.txt", "old");
    std::string final_path;
    ASSERT_EQ(e.receive("readme.txt", "new", T, &final_path), 1);
    EXPECT_EQ(final_path, e.in + "/readme.txt");
    EXPECT_EQ(read_file(final_path), "new");
    EXPECT_TRUE(e.log->has(1, "readme.txt -> " + final_path + " (overwrited)"));
    ASSERT_EQ(e.receive("fresh.txt", "new", T, &final_path), 1);
    EXPECT_TRUE(e.log->has(1, "fresh.txt -> " + final_path));

    // Packets and arcmail are never replaced, whatever the masks say.
    for (const char* n : {"12345678.pkt", "0000ffff.su0"}) {
        write_file(e.in + "/" + n, "old");
        ASSERT_EQ(e.receive(n, "new", T, &final_path), 1);
        EXPECT_NE(final_path, e.in + "/" + n);
        EXPECT_EQ(read_file(e.in + "/" + n), "old");
        EXPECT_EQ(read_file(final_path), "new");
    }
}

// A replacing file keeps the announced time like any other; a name that
// cannot be replaced (a directory) is stored beside it instead.
TEST(Overwrite, KeepsTheTimeAndFallsBackToANewName) {
    env e;
    e.cfg.overwrite = {"*"};
    write_file(e.in + "/readme.txt", "old");
    std::string final_path;
    ASSERT_EQ(e.receive("readme.txt", "new", T + 1, &final_path), 1);
    EXPECT_EQ(final_path, e.in + "/readme.txt");
    os_stat_info st;
    ASSERT_TRUE(os_stat(final_path.c_str(), &st));
    EXPECT_EQ(st.mtime, T + 1);
    char have[PATH_BUF];
    EXPECT_TRUE(inbound_have("readme.txt", 3, T + 1, e.in.c_str(), have));

    fs::create_directories(e.in + "/sub/inner");
    ASSERT_EQ(e.receive("sub", "data", T, &final_path), 1);
    EXPECT_EQ(final_path, e.in + "/suc");
    EXPECT_EQ(read_file(final_path), "data");
    EXPECT_TRUE(fs::is_directory(e.in + "/sub/inner"));
    EXPECT_EQ(entries(e.in), (std::set<std::string>{"readme.txt", "sub", "suc"}));
}

TEST(NameCase, AppliedToTheStoredNameOnly) {
    struct row { int inboundcase; const char* name; const char* stored; };
    const row rows[] = {
        {1, "readme.txt", "README.TXT"},
        {2, "ReadMe.TXT", "readme.txt"},
        {3, "hello_world.pkt", "Hello_World.Pkt"},
        {0, "ReadMe.TXT", "ReadMe.TXT"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        e.cfg.inboundcase = r.inboundcase;
        std::string final_path;
        ASSERT_EQ(e.receive(r.name, "12345", T, &final_path), 1);
        EXPECT_EQ(entries(e.in), std::set<std::string>{r.stored});
        char path[PATH_BUF];
        bool have = inbound_have(r.name, 5, T, e.in.c_str(), path);
        EXPECT_EQ(std::string(path), e.in + "/" + r.name);
        EXPECT_EQ(have, std::string(r.name) == r.stored);
    }
}

TEST(Names, UnescapedAndWiped) {
    struct row { const char* name; const char* stored; };
    const row rows[] = {
        {"my\\x20file.txt", "my file.txt"},
        {"a:b.txt", "a_b.txt"},
        {"dir/x.txt", "dir_x.txt"},
        {"back\\slash", "back_slash"},
        {"q\\x22uote", "q\"uote"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        std::string final_path;
        ASSERT_EQ(e.receive(r.name, "data", T, &final_path), 1);
        EXPECT_EQ(final_path, e.in + "/" + r.stored);
        EXPECT_EQ(entries(e.in), std::set<std::string>{r.stored});
    }
}

// Names built to reach outside the inbound, or to name the inbound itself,
// land inside it under wiped names; nothing else in the tree changes.
TEST(Names, NeverLeaveTheInbound) {
    struct row { const char* name; const char* stored; };
    const row rows[] = {
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {"...", "___"},
        {"\\x2e\\x2e", "__"},
        {"\\x2e", "_"},
        {"..\\x2f..\\x2fetc\\x2fpasswd", ".._.._etc_passwd"},
        {"../passwd", ".._passwd"},
        {"..\\..\\passwd", ".._.._passwd"},
        {"\\x2e\\x2e\\x5cpasswd", ".._passwd"},
        {"/etc/passwd", "_etc_passwd"},
        {"\\x2f", "_"},
        {"c:\\x5cwin.ini", "c__win.ini"},
        {"a\\x00b", "a_b"},
        {"\\x01\\x1f\\x7f", "___"},
        {"x\\x0a.txt", "x_.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        fs::create_directories(e.base / "etc");
        write_file((e.base / "etc" / "passwd").string(), "secret");
        write_file(e.root + "/passwd", "secret");
        std::string final_path;
        ASSERT_EQ(e.receive(r.name, "data", T, &final_path), 1);
        EXPECT_EQ(final_path, e.in + "/" + r.stored);
        EXPECT_EQ(read_file(final_path), "data");
        EXPECT_EQ(entries(e.in), std::set<std::string>{r.stored});
        char path[PATH_BUF];
        EXPECT_TRUE(inbound_have(r.name, 4, T, e.in.c_str(), path));
        EXPECT_EQ(std::string(path), final_path);
        EXPECT_EQ(entries(e.root), (std::set<std::string>{"in", "temp", "passwd"}));
        EXPECT_EQ(entries(e.base.string()), (std::set<std::string>{"root", "etc", "test.log"}));
        EXPECT_EQ(read_file(e.root + "/passwd"), "secret");
        EXPECT_EQ(read_file((e.base / "etc" / "passwd").string()), "secret");
        EXPECT_EQ(inbound_reject(r.name, 4, T, e.remote, 1, e.in.c_str(), &e.cfg), 0);
        EXPECT_EQ(read_file(final_path), "data");
    }
}

// With the inbound as the partial area, a received file must not become a
// pair that another node's session would resume from, nor replace one.
TEST(Names, ReceivedFilesNeverPassForPartialPairs) {
    env e;
    e.cfg.overwrite = {"*"};
    // Another session's partial of the same base.
    write_file(e.in + "/0badc0de.hr", "real.zip 9 1700000000 2:100/9@fidonet\n");
    write_file(e.in + "/0badc0de.dt", "partial");
    const std::string record = "test.zip 300 1700000000 2:100/7@fidonet\n";
    std::string forged_hr, forged_dt;
    ASSERT_EQ(e.receive("0badc0de.hr", record, T, &forged_hr), 1);
    ASSERT_EQ(e.receive("0BADC0DE.DT", std::string(200, 'F'), T, &forged_dt), 1);
    EXPECT_EQ(forged_hr, e.in + "/_0badc0de.hr");
    EXPECT_EQ(forged_dt, e.in + "/_0BADC0DE.DT");
    EXPECT_EQ(read_file(e.in + "/0badc0de.dt"), "partial");

    e.cfg.overwrite.clear();
    write_file(e.in + "/1234abcd.hq", "old");
    std::string bumped;
    ASSERT_EQ(e.receive("1234abcd.hq", "new", T, &bumped), 1);
    EXPECT_EQ(bumped, e.in + "/1234abcd.hs");  // .hr passed over

    // Node 2:100/7 announcing test.zip finds no pair planted for it.
    e.remote[0] = addr(2, 100, 7);
    char p[PATH_BUF];
    EXPECT_EQ(find_tmp_name(p, "test.zip", 300, T, e.remote, 1, e.in.c_str(), &e.cfg), 2);
    char have[PATH_BUF];
    // The test for a file already present looks where the file was stored.
    inbound_have("0badc0de.hr", (int64_t)record.size(), T, e.in.c_str(), have);
    EXPECT_EQ(std::string(have), forged_hr);
}

// ---- finishing or rejecting without a pair ----

TEST(Reject, RemovesOnlyAnExistingPair) {
    env e;
    FILE* f = e.open("test.zip", 300, T);
    ASSERT_NE(f, nullptr);
    fwrite("abc", 1, 3, f);
    fclose(f);
    write_file(e.in + "/other.zip", "keep");
    EXPECT_EQ(inbound_reject("test.zip", 300, T, e.remote, 1, e.in.c_str(), &e.cfg), 1);
    EXPECT_TRUE(e.log->has(2, "rejecting test.zip"));
    EXPECT_EQ(entries(e.in), std::set<std::string>{"other.zip"});
}

TEST(Reject, MissingPairLeavesNoRecordBehind) {
    env e;
    EXPECT_EQ(inbound_reject("none.zip", 300, T, e.remote, 1, e.in.c_str(), &e.cfg), 0);
    EXPECT_TRUE(e.log->has(1, "missing tmp file for none.zip!"));
    char final_path[PATH_BUF] = "x";
    EXPECT_EQ(inbound_finish("none.zip", 300, T, e.remote, 1, e.in.c_str(), final_path, nullptr,
                             &e.cfg),
              0);
    EXPECT_STREQ(final_path, "");
    EXPECT_EQ(e.log->count(1, "missing tmp file for none.zip!"), 2);
    EXPECT_TRUE(entries(e.in).empty());
}

} // namespace
