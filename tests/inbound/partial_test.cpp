// Partial pairs: the record line, finding a pair again, claiming new names,
// and the removal of duplicate and old pairs while looking.
#include <climits>
#include <regex>

#include "inbound/partial.h"
#include "inbound_test_util.h"
#include "platform/clock.h"
#include "util/files.h"

using namespace inb_test;

namespace {

constexpr int64_t T = 1700000000;  // an even time

// A pair base.hr/base.dt in dir whose data was last written age seconds ago.
void put_pair(const std::string& dir, const std::string& base, const std::string& record,
              int64_t age = 0) {
    write_file(dir + "/" + base + ".hr", record);
    write_file(dir + "/" + base + ".dt", "x");
    set_file_time((dir + "/" + base + ".dt").c_str(), time_now() - age);
}

int find(env& e, const char* name, int64_t size, int64_t time, std::string* path = nullptr) {
    char p[PATH_BUF] = "";
    int r = find_tmp_name(p, name, size, time, e.remote, e.nremote, e.in.c_str(), &e.cfg);
    if (path) *path = p;
    return r;
}

struct match_case {
    const char* what;
    const char* record;
    const char* name;
    int64_t size;
    int64_t time;
    int nremote;
    int expect;  // 1 the pair is taken, 2 a new one is made
};

class PairMatch : public ::testing::TestWithParam<match_case> {};

TEST_P(PairMatch, FindsOnlyItsOwnPair) {
    const match_case& c = GetParam();
    env e;
    e.nremote = c.nremote;
    put_pair(e.in, "0000abcd", c.record);
    std::string path;
    EXPECT_EQ(find(e, c.name, c.size, c.time, &path), c.expect);
    if (c.expect == 1) {
        EXPECT_EQ(path, e.in + "/0000abcd.dt");
        EXPECT_FALSE(e.log->has(5, "file not found, trying to create a tmpname"));
    } else {
        EXPECT_NE(path, e.in + "/0000abcd.dt");
        EXPECT_TRUE(e.log->has(5, "file not found, trying to create a tmpname"));
        EXPECT_TRUE(fs::exists(e.in + "/0000abcd.hr"));  // left alone
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, PairMatch,
    ::testing::Values(
        match_case{"same", "test.zip 300 1700000000 2:100/1@fidonet\n", "test.zip", 300, T, 1, 1},
        match_case{"time_low_bit", "test.zip 300 1700000000 2:100/1@fidonet\n", "test.zip", 300, T + 1, 1, 1},
        match_case{"record_low_bit", "test.zip 300 1700000001 2:100/1@fidonet\n", "test.zip", 300, T, 1, 1},
        match_case{"time_other", "test.zip 300 1700000000 2:100/1@fidonet\n", "test.zip", 300, T + 2, 1, 2},
        match_case{"time_below", "test.zip 300 1700000000 2:100/1@fidonet\n", "test.zip", 300, T - 1, 1, 2},
        match_case{"size_other", "test.zip 300 1700000000 2:100/1@fidonet\n", "test.zip", 301, T, 1, 2},
        match_case{"name_case", "test.zip 300 1700000000 2:100/1@fidonet\n", "Test.zip", 300, T, 1, 2},
        match_case{"other_node", "test.zip 300 1700000000 2:100/2@fidonet\n", "test.zip", 300, T, 1, 2},
        match_case{"second_aka", "test.zip 300 1700000000 2:100/2@fidonet\n", "test.zip", 300, T, 2, 1},
        match_case{"escaped_name", "my\\x20file.txt 300 1700000000 2:100/1@fidonet\n", "my\\x20file.txt", 300, T, 1, 1},
        match_case{"no_address", "test.zip 300 1700000000\n", "test.zip", 300, T, 1, 2}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PairRecord, WrittenOnceAndFoundAgain) {
    env e;
    std::string dt;
    ASSERT_EQ(find(e, "test.zip", 300, T, &dt), 2);
    std::vector<std::string> hr = with_ext(e.in, ".hr");
    ASSERT_EQ(hr.size(), 1u);
    EXPECT_TRUE(std::regex_match(hr[0], std::regex("[0-9a-f]{8}\\.hr")));
    EXPECT_EQ(dt, e.in + "/" + hr[0].substr(0, 8) + ".dt");
    EXPECT_EQ(read_file(e.in + "/" + hr[0]), "test.zip 300 1700000000 2:100/1@fidonet\n");
    std::string again;
    EXPECT_EQ(find(e, "test.zip", 300, T + 1, &again), 1);
    EXPECT_EQ(again, dt);
}

// Whatever the caller announces must read back as the same name, or the
// partial could never be found again at the end of the transfer.
TEST(PairRecord, NamesReadBackExactly) {
    struct row { const char* name; const char* written; };
    const row rows[] = {
        {"my file.txt", "my\\x20file.txt"},
        {"a\"b.txt", "a\\x22b.txt"},
        {"tab\tname", "tab\\x09name"},
        {"", "\"\""},
        {"my\\x20file.txt", "my\\x20file.txt"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env e;
        std::string dt, again;
        ASSERT_EQ(find(e, r.name, 5, T, &dt), 2);
        std::vector<std::string> hr = with_ext(e.in, ".hr");
        ASSERT_EQ(hr.size(), 1u);
        EXPECT_EQ(read_file(e.in + "/" + hr[0]),
                  std::string(r.written) + " 5 1700000000 2:100/1@fidonet\n");
        EXPECT_EQ(find(e, r.name, 5, T, &again), 1);
        EXPECT_EQ(again, dt);
    }
}

// The longest names and addresses: a record must never be cut short on
// reading, or its address is lost and the pair can never be found again.
TEST(PairRecord, LongestRecordsReadBack) {
    env e;
    e.remote[0] = addr(65535, 65535, 65535, 65535, "abcdefghijklmnopqrstuvwxyz012345");
    const std::string names[] = {std::string(255, 'n'), std::string(255, '"')};
    for (const std::string& name : names) {
        std::string dt, again;
        ASSERT_EQ(find(e, name.c_str(), INT64_MAX, INT64_MAX, &dt), 2);
        EXPECT_EQ(find(e, name.c_str(), INT64_MAX, INT64_MAX, &again), 1);
        EXPECT_EQ(again, dt);
    }
}

// A pair is named after its record, so the pair another process made
// since this one last swept the area is found all the same; old pairs
// are only looked for by the sweep, not at every file.
TEST(PairRecord, NamedAfterItsRecordAndFoundWithoutASweep) {
    env e;
    e.cfg.kill_old_partial_files = 60;
    std::string first;
    ASSERT_EQ(find(e, "first.zip", 300, T, &first), 2);  // sweeps the area
    std::string elsewhere = e.root + "/elsewhere";
    fs::create_directories(elsewhere);
    char hr[PATH_BUF];
    ASSERT_EQ(make_pair(hr, "test.zip", 300, T, &e.remote[0], elsewhere.c_str()), 1);
    std::string base = fs::path(hr).stem().string();
    fs::rename(hr, e.in + "/" + base + ".hr");
    write_file(e.in + "/" + base + ".dt", "12");
    put_pair(e.in, "0badc0de", "other.zip 10 1700000000 2:100/7@fidonet\n", 86400);
    std::string dt;
    EXPECT_EQ(find(e, "test.zip", 300, T + 1, &dt), 1);
    EXPECT_EQ(dt, e.in + "/" + base + ".dt");
    EXPECT_TRUE(fs::exists(e.in + "/0badc0de.hr"));
    EXPECT_FALSE(e.log->has_prefix(4, "found old"));
    // The same file from another address of the list is another pair.
    e.remote[0] = addr(2, 100, 3);
    EXPECT_EQ(find(e, "test.zip", 300, T, &dt), 2);
    EXPECT_NE(dt, e.in + "/" + base + ".dt");
}

TEST(PairRecord, LivesInTempInboundWhenSet) {
    env e;
    e.use_temp_inbound();
    std::string dt;
    ASSERT_EQ(find(e, "test.zip", 300, T, &dt), 2);
    EXPECT_EQ(with_ext(e.temp, ".hr").size(), 1u);
    EXPECT_TRUE(entries(e.in).empty());
    EXPECT_EQ(dt.compare(0, e.temp.size() + 1, e.temp + "/"), 0);
}

struct cleanup_case {
    const char* what;
    const char* record;   // "" for an empty record file
    int64_t age;          // of the ".dt", seconds
    int kill_dup;
    int kill_old;
    bool removed;
    int level;            // of the expected line, -1 none
    const char* line;     // expected line (a prefix for level 1)
};

class PairCleanup : public ::testing::TestWithParam<cleanup_case> {};

TEST_P(PairCleanup, RemovesOnlyWhatIsStale) {
    const cleanup_case& c = GetParam();
    env e;
    e.cfg.kill_dup_partial_files = c.kill_dup;
    e.cfg.kill_old_partial_files = c.kill_old;
    put_pair(e.in, "0badc0de", c.record, c.age);
    std::string dt;
    ASSERT_EQ(find(e, "test.zip", 300, T, &dt), 2);  // a new pair either way
    EXPECT_NE(dt, e.in + "/0badc0de.dt");
    EXPECT_EQ(!fs::exists(e.in + "/0badc0de.hr"), c.removed);
    EXPECT_EQ(!fs::exists(e.in + "/0badc0de.dt"), c.removed);
    if (c.level == 1) {
        EXPECT_TRUE(e.log->has_prefix(1, c.line));
    } else if (c.level > 0) {
        EXPECT_TRUE(e.log->has(c.level, c.line));
    }
    if (!c.removed) {
        EXPECT_FALSE(e.log->has_prefix(5, "dup partial file"));
        EXPECT_FALSE(e.log->has_prefix(4, "found old"));
    }
}

constexpr int64_t DAY = 86400;

INSTANTIATE_TEST_SUITE_P(
    Records, PairCleanup,
    ::testing::Values(
        cleanup_case{"dup_size_killed", "test.zip 999 1700000000 2:100/1@fidonet\n", 0, 1, 0, true, 5, "dup partial file test.zip removed"},
        cleanup_case{"dup_time_killed", "test.zip 300 1700000002 2:100/1@fidonet\n", 0, 1, 0, true, 5, "dup partial file test.zip removed"},
        cleanup_case{"dup_kept", "test.zip 999 1700000000 2:100/1@fidonet\n", 0, 0, 0, false, -1, ""},
        cleanup_case{"dup_not_aged", "test.zip 999 1700000000 2:100/1@fidonet\n", 2 * DAY, 0, DAY, false, -1, ""},
        cleanup_case{"old_other_file", "other.zip 10 1700000000 2:100/7@fidonet\n", 2 * DAY, 0, DAY, true, 4, "found old .dt/.hr files for other.zip"},
        cleanup_case{"young_other_file", "other.zip 10 1700000000 2:100/7@fidonet\n", 3600, 0, DAY, false, -1, ""},
        cleanup_case{"ageing_off", "other.zip 10 1700000000 2:100/7@fidonet\n", 2 * DAY, 0, 0, false, -1, ""},
        cleanup_case{"bad_address_old", "test.zip 300 1700000000 no-address!\n", 2 * DAY, 0, DAY, true, 4, "found old .dt/.hr files for test.zip"},
        cleanup_case{"foreign_old_kept", "test.zip 300 1700000000 2:100/7@fidonet\n", 2 * DAY, 1, DAY, false, -1, ""},
        // Whole data (the record's size is the one byte put_pair writes):
        // maybe already confirmed to the sender, so never thrown away.
        cleanup_case{"old_whole_file_kept", "other.zip 1 1700000000 2:100/7@fidonet\n", 2 * DAY, 0, DAY, false, -1, ""},
        cleanup_case{"dup_whole_file_kept", "test.zip 1 1700000002 2:100/1@fidonet\n", 2 * DAY, 1, DAY, false, -1, ""},
        cleanup_case{"unreadable_record", "", 2 * DAY, 1, DAY, false, 1, "find_tmp_name: 0badc0de.hr: "}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PairArea, MissingAreaFails) {
    env e;
    std::string gone = e.root + "/gone";
    char p[PATH_BUF];
    EXPECT_EQ(find_tmp_name(p, "test.zip", 1, T, e.remote, 1, gone.c_str(), &e.cfg), 0);
    EXPECT_TRUE(e.log->has_prefix(1, "cannot opendir " + gone + ": "));
    EXPECT_EQ(inbound_open("test.zip", 1, T, e.remote, 1, gone.c_str(), 2, &e.cfg), nullptr);
}

// A name that cannot be created for a reason other than being taken fails
// at once instead of drawing new names for ever.
TEST(PairArea, ClaimFailsCleanlyWhenNothingCanBeCreated) {
    env e;
    std::string gone = e.root + "/gone";
    char p[PATH_BUF];
    EXPECT_EQ(make_pair(p, "test.zip", 1, T, &e.remote[0], gone.c_str()), 0);
    EXPECT_TRUE(e.log->has_prefix(1, gone + "/"));
    EXPECT_FALSE(fs::exists(gone));
}

TEST(PairRemove, DataFirstThenRecord) {
    env e;
    put_pair(e.in, "0000abcd", "x 1 1 2:100/1\n");
    EXPECT_EQ(remove_pair((e.in + "/0000abcd.hr").c_str()), 1);
    EXPECT_TRUE(entries(e.in).empty());
    // Without its data the record stays: only a removed ".dt" frees it.
    write_file(e.in + "/0000abcd.hr", "x 1 1 2:100/1\n");
    EXPECT_EQ(remove_pair((e.in + "/0000abcd.dt").c_str()), 0);
    EXPECT_TRUE(fs::exists(e.in + "/0000abcd.hr"));
}

} // namespace
