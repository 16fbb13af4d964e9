// The journal of files each remote sent: found again only for the same
// remote and all four of name, size, time and content; old entries lapse
// and are swept.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "ftn/addr.h"
#include "inbound/dupes.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;

// The domain is fixed, so two addresses built here differ only in their numbers, and the
// zero-initialised struct leaves no stray bytes behind the copied name.
ftn_addr addr(int zone, int net, int node, int point)
{
    ftn_addr a{};
    std::strcpy(a.domain, "fidonet");
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

TEST(DupeJournal, SameFourFromTheSameRemoteOnly) {
    temp_tree tree;
    std::string area = tree.str();
    const ftn_addr a = addr(2, 5020, 1, 0), b = addr(2, 5020, 2, 0);
    const dupe_key k{"0000abcd.pkt", 1234, 1700000000, std::string(64, 'a')};
    EXPECT_FALSE(dupe_seen(area.c_str(), a, k, 7));
    ASSERT_TRUE(dupe_record(area.c_str(), a, k, 7));
    EXPECT_TRUE(dupe_seen(area.c_str(), a, k, 7));
    EXPECT_FALSE(dupe_seen(area.c_str(), b, k, 7)) << "another remote";
    // Each variant starts again from k and changes one field, so a miss can be blamed on that
    // field alone.
    dupe_key other = k;
    other.sha256[0] = 'b';
    EXPECT_FALSE(dupe_seen(area.c_str(), a, other, 7)) << "other content";
    other = k;
    other.size++;
    EXPECT_FALSE(dupe_seen(area.c_str(), a, other, 7)) << "other size";
    other = k;
    other.time++;
    EXPECT_FALSE(dupe_seen(area.c_str(), a, other, 7)) << "other time";
    other = k;
    other.name = "0000abce.pkt";
    EXPECT_FALSE(dupe_seen(area.c_str(), a, other, 7)) << "other name";
    // The entry is still on disk and was found with 7 above; a limit of 0 days must hide it
    // anyway.
    EXPECT_FALSE(dupe_seen(area.c_str(), a, k, 0)) << "journal off";
}

TEST(DupeJournal, OldEntriesLapseAndAreSwept) {
    temp_tree tree;
    std::string area = tree.str();
    const ftn_addr a = addr(2, 5020, 1, 0);
    // The 1 is the sent file's own time, just after the epoch. An entry's age must not be taken
    // from it, or the lookup with 9 days below would fail too.
    const dupe_key old{"old.zip", 10, 1, std::string(64, '1')};
    const dupe_key fresh{"new.zip", 10, 1, std::string(64, '2')};
    ASSERT_TRUE(dupe_record(area.c_str(), a, old, 7));
    fs::path dir = fs::path(area) / ".norvd-dupes" / "2.5020.1.0";
    // Age every entry and the sweep marker by eight days.
    for (const auto& e : fs::directory_iterator(dir))
        os_set_file_time(e.path().string().c_str(), time_now() - 8 * 86400);
    // Eight days is past a limit of 7 but within 9. This lookup must only ignore the lapsed entry,
    // not delete it, as the next line still expects to find it.
    EXPECT_FALSE(dupe_seen(area.c_str(), a, old, 7));
    EXPECT_TRUE(dupe_seen(area.c_str(), a, old, 9)) << "a longer journal still has it";
    ASSERT_TRUE(dupe_record(area.c_str(), a, fresh, 7));
    // Names with a leading dot are skipped, so the sweep marker does not count as an entry.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] != '.') entries++;
    EXPECT_EQ(entries, 1) << "the old entry is swept when the next one is recorded";
    EXPECT_TRUE(dupe_seen(area.c_str(), a, fresh, 7));
}

}  // namespace
