// Transfers broken in the middle and run again, end to end: the peer
// drops the connection, or the daemon is killed outright (SIGKILL, no
// clean-up at all), while a file crosses in either direction, also in ND
// mode through the link status file. The next session must complete the
// file exactly once, byte-identical, and remove the sender's spool entry
// exactly once.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000001;

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

enum class breaker { peer_aborts, daemon_killed };

void PrintTo(breaker b, std::ostream* os) { *os << (b == breaker::peer_aborts ? "peer aborts" : "daemon killed"); }

class Crash : public norvd_test::daemon_fixture<::testing::TestWithParam<breaker>> {
protected:
    void start(daemon_setup setup = {})
    {
        make(std::move(setup));
        fs::create_directories(d->dir() + "/files");
        ASSERT_TRUE(d->start()) << d->console();
    }
    // Breaks the session the way the parameter says. A killed daemon
    // leaves its busy flags behind, as after a crash; they are cleared
    // (what kill-old-bsy or the sysop would do) and the daemon started
    // again on the same tree.
    void break_session(remote& r, const std::string& addr)
    {
        if (GetParam() == breaker::peer_aborts) {
            r.p.abort();
            ASSERT_TRUE(d->wait_for("done (from " + addr + ", failed"));
            ASSERT_TRUE(d->wait_for("downing server..."));
            return;
        }
        ASSERT_EQ(os_signal_process(d->pid(), 9), 1);
        d->stop(6); // only reaps it: the process is gone already
        EXPECT_FALSE(d->has("done (from " + addr));
        r.p.abort();
        for (const std::string& f : d->busy_flags()) fs::remove(f);
        ASSERT_TRUE(d->start()) << d->console();
    }
    std::string in() const { return d->dir() + "/in"; }
};

TEST_P(Crash, DaemonReceivingCompletesTheFileOnce)
{
    start();
    const std::string content = pattern(200000, 1);
    const int64_t cut = 80000;
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", (int64_t)content.size(), T0) + " 0"));
        for (int64_t at = 0; at < cut; at += 10000) ASSERT_TRUE(r.p.send_data(content.substr(at, 10000)));
        ASSERT_TRUE(wait_partial(in(), cut));
        break_session(r, "2:5020/1@fidonet");
    }
    EXPECT_EQ(partial_size(in()), cut);

    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", (int64_t)content.size(), T0) + " 0"));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    ASSERT_EQ(get.type, M_GET);
    EXPECT_EQ(get.text, wire_text("big.bin", (int64_t)content.size(), T0) + " " + std::to_string(cut));
    ASSERT_TRUE(r.p.send_file("big.bin", content, T0, cut));
    peer_block got;
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(read_file(in() + "/big.bin") == content);
}

TEST_P(Crash, DaemonSendingRemovesTheSpoolEntryOnce)
{
    start();
    // Larger than what the sockets buffer, so the daemon is still reading
    // the file when the session breaks.
    const std::string content = pattern(24 << 20, 2);
    const std::string path = d->dir() + "/files/big.bin";
    write_file(path, content);
    const std::string small = d->dir() + "/files/small.txt";
    write_file(small, "sent and confirmed before the break");
    const std::string flo = d->base_path(5020, 1) + ".flo";
    write_file(flo, "^" + small + "\n^" + path + "\n");
    std::string prefix;
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.send_eob());
        peer_block f;
        ASSERT_EQ(r.next_answer(f), peer_status::ok);
        ASSERT_EQ(f.type, M_FILE) << f.text;
        ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok);
        ASSERT_TRUE(d->wait_for("sent: " + small));
        ASSERT_EQ(r.next_answer(f), peer_status::ok);
        ASSERT_EQ(f.type, M_FILE) << f.text;
        while (prefix.size() < (1u << 20)) {
            peer_block b;
            ASSERT_EQ(r.p.recv_block(b, XFER_WAIT_MS), peer_status::ok);
            ASSERT_FALSE(b.is_cmd) << b.type << " " << b.text;
            prefix += b.text;
        }
        break_session(r, "2:5020/1@fidonet");
    }
    ASSERT_TRUE(read_file(path) == content);
    // The confirmed line is marked done in place, its file deleted.
    EXPECT_EQ(read_file(flo), "~" + small + "\n^" + path + "\n");
    EXPECT_FALSE(path_exists(small));

    remote r;
    r.hash_only = true;
    r.holding["big.bin"] = prefix;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(30000), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 1/0"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].announced.offset, (int64_t)prefix.size()); // resumed, not resent
    EXPECT_EQ(r.got[0].md5, md5_hex(content));
    EXPECT_FALSE(path_exists(path));
    EXPECT_FALSE(path_exists(flo));
    EXPECT_EQ(occurrences(d->log_text(), "removing from spool: " + path + "\n"), 1);
    EXPECT_EQ(occurrences(d->log_text(), "removing from spool: " + small + "\n"), 1);
}

TEST_P(Crash, NdSenderCompletesThroughTheLinkStatus)
{
    start({"node 2:5020/4 - ndpass -nd\n", {}});
    const std::string pkt = pattern(3000, 3);
    const std::string out = d->base_path(5020, 4) + ".out";
    const std::string stc = d->base_path(5020, 4) + ".stc";
    write_file(out, pkt);
    got_file first;
    {
        remote r;
        ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
        ASSERT_TRUE(r.send_eob());
        for (int i = 0; i < 2; i++) { // the offset request, then the data
            peer_block f;
            ASSERT_EQ(r.next_answer(f), peer_status::ok);
            ASSERT_EQ(f.type, M_FILE) << f.text;
            ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok);
        }
        ASSERT_EQ(r.got.size(), 1u);
        first = r.got[0];
        // Confirmed, but not yet known to be stored: the link status says so.
        ASSERT_TRUE(wait_path(stc));
        EXPECT_FALSE(path_exists(out));
        break_session(r, "2:5020/4@fidonet");
    }
    EXPECT_EQ(read_file(stc), wire_text(first.announced.name, first.announced.size, first.announced.time));

    remote r;
    r.holding[first.announced.name] = first.content; // complete, waiting to be stored
    ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, OK"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].announced.name, first.announced.name);
    EXPECT_EQ(r.got[0].announced.offset, (int64_t)pkt.size()); // no data sent again
    EXPECT_EQ(r.got[0].content, pkt);
    EXPECT_FALSE(path_exists(stc));
    EXPECT_FALSE(path_exists(out));
}

TEST_P(Crash, NdReceiverStoresTheFileOnce)
{
    start({"node 2:5020/4 - ndpass -nd\n", {}});
    const std::string content = pattern(5000, 4);
    {
        remote r;
        ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
        peer_block got;
        ASSERT_TRUE(r.p.send_file("nd.bin", content, T0));
        ASSERT_EQ(r.next_answer(got), peer_status::ok);
        ASSERT_EQ(got.type, M_GOT);
        ASSERT_TRUE(d->wait_for("File nd.bin complete received, waiting for renaming"));
        break_session(r, "2:5020/4@fidonet");
    }
    // Complete, but still in the partial area.
    EXPECT_EQ(partial_size(in()), (int64_t)content.size());
    EXPECT_FALSE(path_exists(in() + "/nd.bin"));

    // The sender's link status announces it again: offset request first.
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("nd.bin", (int64_t)content.size(), T0) + " -1"));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    ASSERT_EQ(get.type, M_GET);
    EXPECT_EQ(get.text, wire_text("nd.bin", (int64_t)content.size(), T0) + " " +
                            std::to_string(content.size()));
    ASSERT_TRUE(r.p.send_file("nd.bin", content, T0, (int64_t)content.size())); // an empty block
    peer_block got;
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, OK"));
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"nd.bin"});
    EXPECT_EQ(read_file(in() + "/nd.bin"), content);
}

INSTANTIATE_TEST_SUITE_P(Breakers, Crash,
                         ::testing::Values(breaker::peer_aborts, breaker::daemon_killed),
                         [](const ::testing::TestParamInfo<breaker>& i) {
                             return std::string(i.param == breaker::peer_aborts ? "PeerAborts"
                                                                                : "DaemonKilled");
                         });

} // namespace
