// Large files across the real daemon and the scripted peer on loopback:
// 1 GiB to the daemon, and more than 2 GiB in both directions (sparse
// sources; the one to the daemon broken and resumed past 2 GiB), compared
// by MD5 computed while streaming. These are the slow
// cases of the suite (seconds each, and gigabytes of disk); they live in
// the LargeTransfer suite so that "ctest -E LargeTransfer" leaves them out.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::path_exists;
using norvd_test::test_daemon;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t GIB = int64_t(1) << 30;
const int64_t OVER_2GIB = 2 * GIB + 12345; // beyond every 32-bit size and offset
const int64_t T0 = 1700000001;
const int BIG_WAIT_MS = 120000;

class LargeTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = std::make_unique<test_daemon>();
        fs::create_directories(src());
    }
    void TearDown() override
    {
        if (HasFailure() && d) std::printf("--- daemon log ---\n%s", d->log_text().c_str());
    }
    // Room for what the daemon writes, and a margin for everyone else.
    bool room_for(int64_t bytes, std::string& why)
    {
        int64_t free_kb = free_space_kb(d->dir().c_str());
        int64_t need_kb = bytes / 1024 + GIB / 1024;
        if (free_kb >= need_kb) return true;
        why = "needs " + std::to_string(need_kb) + " KiB free in " + d->dir() + ", has " +
              std::to_string(free_kb) + " KiB";
        return false;
    }
    std::string src() const { return d->dir() + "/src"; }
    // The peer sends a sparse file of size bytes; the daemon stores it.
    // With a break, the first session ends there and the second resumes.
    void to_daemon(int64_t size, int64_t break_at = -1)
    {
        std::string why;
        if (!room_for(size, why)) GTEST_SKIP() << why;
        const std::string source = src() + "/big.bin";
        ASSERT_TRUE(make_sparse(source, size));
        ASSERT_TRUE(d->start()) << d->console();
        int64_t from = 0;
        if (break_at >= 0) {
            remote r;
            r.p.send_timeout_ms = BIG_WAIT_MS;
            ASSERT_TRUE(r.login(*d));
            ASSERT_TRUE(r.send_path("big.bin", source, T0, 0, break_at));
            ASSERT_TRUE(wait_partial(d->dir() + "/in", break_at, BIG_WAIT_MS));
            r.p.abort();
            ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
            ASSERT_TRUE(d->wait_for("downing server..."));
            ASSERT_EQ(partial_size(d->dir() + "/in"), break_at);
            from = break_at;
        }
        remote r;
        r.p.send_timeout_ms = BIG_WAIT_MS;
        ASSERT_TRUE(r.login(*d));
        if (from > 0) {
            ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", size, T0) + " 0"));
            peer_block get;
            ASSERT_EQ(r.next_answer(get), peer_status::ok);
            ASSERT_EQ(get.type, M_GET) << get.text;
            ASSERT_EQ(get.text, wire_text("big.bin", size, T0) + " " + std::to_string(from));
        }
        ASSERT_TRUE(r.send_path("big.bin", source, T0, from));
        peer_block got;
        ASSERT_EQ(r.next_answer(got, BIG_WAIT_MS), peer_status::ok);
        EXPECT_EQ(got.type, M_GOT);
        EXPECT_EQ(got.text, wire_text("big.bin", size, T0));
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1 (0/" +
                                std::to_string(size) + " bytes))"));
        const std::string stored = d->dir() + "/in/big.bin";
        EXPECT_EQ(file_size(stored), size);
        EXPECT_EQ(md5_file(stored), md5_file(source));
    }
    std::unique_ptr<test_daemon> d;
};

TEST_F(LargeTransfer, OneGibToTheDaemon) { to_daemon(GIB); }

// Broken beyond 2 GiB, so the resume offset needs more than 32 bits too.
TEST_F(LargeTransfer, Over2GibToTheDaemonResumed) { to_daemon(OVER_2GIB, 2 * GIB + 4096); }

TEST_F(LargeTransfer, Over2GibFromTheDaemon)
{
    const std::string source = src() + "/huge.bin";
    ASSERT_TRUE(make_sparse(source, OVER_2GIB));
    const std::string expected = md5_file(source); // the daemon deletes it once sent
    write_file(d->base_path(5020, 1) + ".flo", "^" + source + "\n");
    ASSERT_TRUE(d->start()) << d->console();
    remote r;
    r.hash_only = true;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(BIG_WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 1/0 (" +
                            std::to_string(OVER_2GIB) + "/0 bytes))"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].announced.name, "huge.bin");
    EXPECT_EQ(r.got[0].announced.size, OVER_2GIB);
    EXPECT_EQ(r.got[0].md5, expected);
    EXPECT_FALSE(path_exists(source));
}

} // namespace
