// A file sent again after its sender missed our confirmation: the journal
// of what each remote sent confirms it without storing a second copy,
// once the tosser has taken the first away (while it is still in the
// inbound the daemon already has it).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::read_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000001;

class Dupes : public norvd_test::daemon_fixture<> {
protected:
    std::string in() const { return d->dir() + "/in"; }

    // One session that sends the file and, seeing our M_GOT, drops the
    // connection as a sender killed at that moment would.
    void send_and_vanish(const std::string& name, const std::string& content, int64_t t,
                         const std::string& addrs = "2:5020/1@fidonet",
                         const std::string& pwd = "secret")
    {
        d->rebase();
        remote r;
        ASSERT_TRUE(r.login(*d, addrs, pwd));
        ASSERT_TRUE(r.p.send_file(name, content, t));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT) << b.text;
        EXPECT_EQ(b.text, wire_text(name, (int64_t)content.size(), t));
        r.p.close();
        ASSERT_TRUE(d->wait_for("done (from " + addrs.substr(0, addrs.find(' '))));
    }

    // What a tosser does: takes every packet out of the inbound.
    void toss()
    {
        for (const auto& e : fs::directory_iterator(in()))
            if (e.path().extension() == ".pkt") fs::remove(e.path());
    }

    std::vector<std::string> packets() const
    {
        std::vector<std::string> out;
        for (const std::string& f : list_files(in()))
            if (f.size() > 4 && f.compare(f.size() - 4, 4, ".pkt") == 0) out.push_back(f);
        return out;
    }
};

TEST_F(Dupes, ASecondCopyFromTheSameRemoteIsConfirmedButNotStored)
{
    start({"node 2:5020/3 - third\n", {}});
    const std::string pkt = pattern(3000, 1);
    send_and_vanish("0badcafe.pkt", pkt, T0);
    ASSERT_EQ(packets(), std::vector<std::string>{"0badcafe.pkt"});
    toss();

    // The same four again: confirmed, not stored, said once.
    send_and_vanish("0badcafe.pkt", pkt, T0);
    EXPECT_TRUE(packets().empty());
    EXPECT_EQ(d->count("0badcafe.pkt is a copy of a file 2:5020/1@fidonet sent before"), 1)
        << d->log_text();

    // Other content under the same name, size and time is a new file.
    std::string other = pkt;
    other[100] ^= 1;
    send_and_vanish("0badcafe.pkt", other, T0);
    ASSERT_EQ(packets(), std::vector<std::string>{"0badcafe.pkt"});
    EXPECT_EQ(read_file(in() + "/0badcafe.pkt"), other);
    toss();

    // The same file from another remote is that remote's own.
    send_and_vanish("0badcafe.pkt", pkt, T0, "2:5020/3@fidonet", "third");
    EXPECT_EQ(packets(), std::vector<std::string>{"0badcafe.pkt"});
}

TEST_F(Dupes, TheJournalOffStoresEveryCopy)
{
    start({"dupe-days 0\n", {}});
    const std::string pkt = pattern(3000, 2);
    send_and_vanish("0badcafe.pkt", pkt, T0);
    toss();
    send_and_vanish("0badcafe.pkt", pkt, T0);
    EXPECT_EQ(packets(), std::vector<std::string>{"0badcafe.pkt"});
    EXPECT_EQ(d->count("0badcafe.pkt is a copy"), 0);
}

}  // namespace
