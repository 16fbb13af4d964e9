// A mail packet whose transfer broke off goes out again under the same
// name, so the remote resumes it; the remembered name goes with the packet.
#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

class PacketResume : public norvd_test::daemon_fixture<> {
protected:
    std::string base(int node) const { return d->base_path(5020, node); }
};

TEST_F(PacketResume, ABrokenPacketIsResumedUnderItsName)
{
    start();
    const std::string pkt = pattern(300000, 7);
    write_file(base(1) + ".out", pkt);

    // First session: part of the packet arrives, then the line drops.
    std::string name, held;
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.send_eob());
        peer_block f;
        ASSERT_EQ(r.next_answer(f), peer_status::ok);
        ASSERT_EQ(f.type, M_FILE) << f.text;
        wire_file w;
        ASSERT_TRUE(parse_wire(f.text, w));
        name = w.name;
        if (w.offset < 0) { // asked where to start: from the beginning
            ASSERT_TRUE(r.p.send_command(M_GET, wire_text(w.name, w.size, w.time) + " 0"));
        }
        while (held.size() < 100000) {
            peer_block b;
            ASSERT_EQ(r.p.recv_block(b, XFER_WAIT_MS), peer_status::ok);
            if (!b.is_cmd) held += b.text;
        }
        held.resize(100000);
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
    ASSERT_TRUE(path_exists(base(1) + ".out"));

    // Second session: the same name, resumed where the first one stopped.
    d->rebase();
    remote r;
    r.holding[name] = held;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].announced.name, name);
    EXPECT_EQ(r.got[0].content, pkt);
    EXPECT_EQ(r.got[0].md5, md5_hex(pkt));
    EXPECT_FALSE(path_exists(base(1) + ".out"));
    EXPECT_FALSE(path_exists(base(1) + ".out.wn")) << "the name goes with the packet";

    // A new packet in the same place is a new file with a new name.
    write_file(base(1) + ".out", pattern(5000, 8));
    d->rebase();
    remote again;
    ASSERT_TRUE(again.login(*d));
    ASSERT_EQ(again.finish(), peer_status::closed);
    ASSERT_EQ(again.got.size(), 1u);
    EXPECT_NE(again.got[0].announced.name, name);
}

}  // namespace
