// Directories a busy flag makes for a remote's address. A caller may
// present up to 256 addresses before it proves any password, each in a
// zone or at a point nobody has outbound for: what the flags make for
// them must go with them, or every session leaves directories behind.
#include <gtest/gtest.h>

#include "outbound/bsy.h"
#include "outbound_fixture.h"

namespace {

namespace fs = std::filesystem;
using outb_test::OutboundTest;

class BsyDirs : public OutboundTest {};

// An address of a zone without a domain of its own and without a node
// record gets no flag (it can be in no common domain); a point's directory
// made only for its flag goes with the flag.
TEST_F(BsyDirs, FlagsOfStrangeAddressesLeaveNoDirectories)
{
    const std::string zone_dir = out + ".007";
    const std::string point_dir = out + "/139c0001.pnt";
    ASSERT_FALSE(fs::exists(zone_dir));
    ASSERT_FALSE(fs::exists(point_dir));
    ftn_addr in_zone = addr("7:1/1"), point = addr("2:5020/1.42");
    EXPECT_FALSE(bsy_add(&in_zone, 'b', &cfg));
    EXPECT_FALSE(fs::exists(zone_dir));
    ASSERT_TRUE(bsy_add(&point, 'b', &cfg));
    EXPECT_TRUE(fs::exists(point_dir));
    bsy_remove(&in_zone, 'b', &cfg);
    bsy_remove(&point, 'b', &cfg);
    EXPECT_FALSE(fs::exists(zone_dir));
    EXPECT_FALSE(fs::exists(point_dir));
}

// What must stay: a directory that was there before the flag.
TEST_F(BsyDirs, ExistingDirectoriesStay)
{
    const std::string point_dir = out + "/139c0001.pnt";
    fs::create_directories(point_dir);
    ftn_addr point = addr("2:5020/1.42");
    ASSERT_TRUE(bsy_add(&point, 'b', &cfg));
    bsy_remove(&point, 'b', &cfg);
    EXPECT_TRUE(fs::is_directory(point_dir));
}

} // namespace
