// A busy hub, end to end: what one remote may take of what belongs to
// every caller. The free-space floor of non-secure sessions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

using norvd_test::test_daemon;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000001;

class Hub : public norvd_test::daemon_fixture<> {
protected:
    // Announces a file without sending its data and returns the answer.
    peer_block announce(remote& r, const std::string& name, int64_t size)
    {
        peer_block b;
        EXPECT_TRUE(r.p.send_command(M_FILE, wire_text(name, size, T0) + " 0"));
        EXPECT_EQ(r.next_answer(b), peer_status::ok) << name;
        return b;
    }
};

// Without a minfree-nonsecure line a caller without a password keeps
// 64 MiB of the disk free; a secure session is not limited by default.
TEST_F(Hub, NonSecureSessionsKeepTheDefaultFloorFree)
{
    start();
    // More than any disk has: only a floor refuses it at once.
    const int64_t huge = int64_t{1} << 50;
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/77@fidonet", "-"));
    peer_block b = announce(r, "huge.bin", huge);
    EXPECT_EQ(b.type, M_SKIP) << b.text;
    EXPECT_EQ(b.text, wire_text("huge.bin", huge, T0));
    ASSERT_TRUE(r.finish() == peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/77@fidonet"));
    // The space asked for is the file and the 65536 KiB floor.
    const std::string needed = std::to_string(huge / 1024 + 65536) + "K)";
    EXPECT_EQ(d->count("no enough free space in " + d->dir() + "/insec ("), 1);
    EXPECT_NE(d->log_text().find("req-d " + needed), std::string::npos) << d->log_text();
    EXPECT_TRUE(list_files(d->dir() + "/insec").empty());
}

TEST_F(Hub, MinusOneSwitchesTheNonSecureFloorOff)
{
    start({"minfree-nonsecure -1\n", {}});
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/77@fidonet", "-"));
    // Announced whole, one byte sent, then the session ends: a refusal
    // would have come at once.
    const std::string data = "x";
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", int64_t{1} << 50, T0) + " 0"));
    ASSERT_TRUE(r.p.send_data(data));
    ASSERT_TRUE(wait_partial(d->dir() + "/insec", 1));
    EXPECT_EQ(d->count("no enough free space"), 0);
}

} // namespace
