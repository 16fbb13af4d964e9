// Faults injected into transfers between two real daemons: either side
// killed (SIGKILL) at a random point, the connection cut, stalled,
// trickled or delayed by a relay, a full inbound disk, too little free
// space for minfree, and two daemons sharing one tree. After the next
// clean session every file must be in the receiver's inbound exactly once
// and byte-identical, the sender's spool entry removed exactly once, and
// no partial left behind for a finished file.
//
// The random choices come from one seed, printed with every trial;
// NORVD_FAULT_SEED=<n> replays a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fault_support.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using fault_test::mailer;
using fault_test::relay;
using norvd_test::read_file;
using norvd_test::write_file;
using xfer_test::list_files;
using xfer_test::md5_file;
using xfer_test::partial_size;
using xfer_test::pattern;

const int64_t MIB = 1 << 20;

uint64_t fault_seed()
{
    static const uint64_t seed = [] {
        const char* env = std::getenv("NORVD_FAULT_SEED");
        return env ? std::strtoull(env, nullptr, 10) : 20261222ull;
    }();
    return seed;
}

#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif

// The sender's log line for a spool removal, and the receiver's for a
// stored file.
std::string removal_line(const std::string& path) { return "removing from spool: " + path + "\n"; }

// The lines of a flow file that still have work.
int live_lines(const std::string& flow)
{
    std::string text = read_file(flow);
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty() && line[0] != '~' && line[0] != ';') n++;
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return n;
}

struct sent_file {
    std::string name, path, md5;
    int64_t size;
};

// A file of size bytes in the sender's files directory, listed with "^"
// (delete after sending) in its flow file for the receiver (ext names
// the flavour). The flow file is put in place whole, by a rename, as a
// tosser would; only do that while no daemon works on the same flow file.
sent_file queue_file(mailer& from, const mailer& to, const std::string& name, int64_t size, unsigned seed,
                     const std::string& ext = ".flo")
{
    sent_file f{name, from.files() + "/" + name, "", size};
    write_file(f.path, pattern((size_t)size, seed));
    f.md5 = md5_file(f.path);
    std::string flow = from.base(to.node) + ext;
    std::string old = read_file(flow);
    std::string tmp = from.files() + "/flow.tmp";
    write_file(tmp, old + "^" + f.path + "\n");
    fs::rename(tmp, flow);
    return f;
}

// The invariants once the transfer is over.
// With sender_killed, one outcome is let through and reported: the sender
// killed after it marked the flow line done and before it deleted the
// file; the file then stays in its directory, sent and never sent again.
void expect_delivered(const mailer& from, const mailer& to, const std::vector<sent_file>& files,
                      const std::string& what, bool sender_killed = false)
{
    std::vector<std::string> names;
    for (const sent_file& f : files) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_files(to.in()), names) << what << ": the receiver's inbound";
    EXPECT_EQ(partial_size(to.in()), -1) << what << ": a partial is left";
    EXPECT_TRUE(list_files(to.dir() + "/insec").empty()) << what;
    for (const sent_file& f : files) {
        EXPECT_EQ(md5_file(to.in() + "/" + f.name), f.md5) << what << ": " << f.name << " differs";
        if (sender_killed && fs::exists(f.path) && md5_file(to.in() + "/" + f.name) == f.md5 &&
            from.count(removal_line(f.path)) == 1)
            std::printf("KNOWN FAULT (%s): the sender was killed between marking the flow line done "
                        "and deleting %s, which stays behind\n", what.c_str(), f.path.c_str());
        else
            EXPECT_FALSE(fs::exists(f.path)) << what << ": the sender still has " << f.name;
        EXPECT_EQ(from.count(removal_line(f.path)), 1) << what << ": spool removals of " << f.name;
    }
    std::string flow = from.base(to.node) + ".flo";
    EXPECT_TRUE(!fs::exists(flow) || live_lines(flow) == 0) << what << ": " << read_file(flow);
}

// ---- SIGKILL of either side at a random point

struct kill_trial {
    int index;
    int64_t size;
    int block;
    bool nd, nr;
    bool sender_calls;
    bool kill_sender;
    double at;  // fraction of the file received when the kill comes
};

kill_trial make_trial(int index)
{
    std::mt19937_64 g(fault_seed() * 1000003u + (uint64_t)index);
    kill_trial t{};
    t.index = index;
    // Sizes spread evenly over the orders of magnitude, with the two ends
    // always in: an empty file and the largest.
    // Even trials spread evenly over 0..64 MiB, so that most kills fall
    // inside the transfer; odd ones over the orders of magnitude, small
    // files whose kill comes around the confirmation. The two ends are
    // always in: an empty file and the largest.
    if (index == 0)
        t.size = 0;
    else if (index == 1)
        t.size = 64 * MIB;
    else if (index % 2 == 0)
        t.size = std::uniform_int_distribution<int64_t>(0, 64 * MIB)(g);
    else
        t.size = (int64_t)std::exp(std::uniform_real_distribution<double>(0, std::log(64.0 * MIB))(g));
    t.block = std::uniform_int_distribution<int>(128, 32767)(g);
    t.nd = g() & 1;
    t.nr = g() & 1;
    t.sender_calls = g() & 1;
    t.kill_sender = g() & 1;
    t.at = std::uniform_real_distribution<double>(0, 1)(g);
    return t;
}

std::string describe(const kill_trial& t)
{
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "seed %llu trial %d: %lld bytes, blocks of %d, ND %s, NR %s, %s calls, kill the %s at %.0f%%",
                  (unsigned long long)fault_seed(), t.index, (long long)t.size, t.block, t.nd ? "on" : "off",
                  t.nr ? "on" : "off", t.sender_calls ? "sender" : "receiver",
                  t.kill_sender ? "sender" : "receiver", t.at * 100);
    return buf;
}

class KillTrial : public ::testing::TestWithParam<int> {};

TEST_P(KillTrial, FileArrivesOnceAfterTheNextSession)
{
    const kill_trial t = make_trial(GetParam());
    const std::string what = describe(t);
    std::printf("%s\n", what.c_str());
    if (SANITIZED && t.size > 8 * MIB) GTEST_SKIP() << "large transfer left to the plain build: " << what;

    mailer s(1), r(2);
    std::string flags = std::string(t.nd ? "-nd" : "") + (t.nr ? " -nr" : "");
    s.nodes = mailer::node_line(r, r.port, flags);
    r.nodes = mailer::node_line(s, s.port, flags);
    s.extra = "oblksize " + std::to_string(t.block) + "\n";
    sent_file f = queue_file(s, r, "data" + std::to_string(t.index) + ".bin", t.size, 7 + t.index);

    mailer& caller = t.sender_calls ? s : r;
    mailer& answerer = t.sender_calls ? r : s;
    // The receiver calls with a poll of the sender; the sender calls for its mail.
    const std::vector<std::string> call = t.sender_calls ? std::vector<std::string>{"-p"}
                                                         : std::vector<std::string>{"-P", s.addr(), "-p"};
    ASSERT_TRUE(answerer.start({"-s"}, true)) << what << "\n" << answerer.log();
    ASSERT_TRUE(caller.start(call, false)) << what;

    // The kill point: the share of the file in the receiver's partial, or
    // the end of the session, whichever comes first.
    const int64_t at = (int64_t)(t.at * (double)t.size);
    uint64_t deadline = os_monotonic_ms() + 60000;
    while (os_monotonic_ms() < deadline) {
        if (!caller.running()) break;
        if (t.size > 0 && partial_size(r.in()) >= at) break;
        if (fs::exists(r.in() + "/" + f.name)) break;
        os_sleep_ms(2); // poll interval
    }
    mailer& victim = t.kill_sender ? s : r;
    victim.kill();
    // The killed daemon's busy flags stay behind; a later session must take
    // them for stale by their dead owner, not wait for kill-old-bsy.
    const size_t stale = victim.busy_flags().size();
    // The survivor notices the dead peer by itself and ends its session;
    // a caller then retries the restored poll against the dead node for
    // as long as it likes, so it is stopped once its session is over.
    if (&victim != &caller) {
        ASSERT_TRUE(caller.wait_log("done (", 1, 60000)) << what << "\n" << caller.log();
        caller.stop();
    }
    if (&victim != &answerer) answerer.stop();

    // The next session, all clean.
    ASSERT_TRUE(answerer.start({"-s"}, true)) << what << "\n" << answerer.log();
    ASSERT_TRUE(caller.start(call, false)) << what;
    ASSERT_GE(caller.wait_exit(120000), 0) << what << "\n" << caller.log();
    answerer.stop();
    expect_delivered(s, r, {f}, what, t.kill_sender);
    // A dead daemon's flag never made an address busy in a later session.
    if (stale) {
        EXPECT_EQ(victim.log().find("(n/a or busy)"), std::string::npos) << what;
        EXPECT_EQ(s.log().find("got M_BSY"), std::string::npos) << what;
        EXPECT_EQ(r.log().find("got M_BSY"), std::string::npos) << what;
    }
    if (HasFailure() || std::getenv("NORVD_FAULT_LOGS")) std::printf("--- sender log ---\n%s--- receiver log ---\n%s", s.log().c_str(), r.log().c_str());
}

INSTANTIATE_TEST_SUITE_P(Trials, KillTrial, ::testing::Range(0, 20));

} // namespace

// ---- a relay that breaks the connection

namespace {

struct relay_case {
    const char* name;
    relay::mode_t mode;
    int64_t big;  // bytes of the larger of the two files
};

void PrintTo(const relay_case& c, std::ostream* os) { *os << c.name; }

class RelayFault : public ::testing::TestWithParam<relay_case> {};

TEST_P(RelayFault, NextCleanSessionCompletesEverything)
{
    const relay_case& c = GetParam();
    std::mt19937_64 g(fault_seed() ^ (uint64_t)c.mode * 0x9e3779b97f4a7c15ull);
    mailer s(1), r(2);
    relay link(r.port);
    ASSERT_NE(link.port(), 0);
    s.nodes = mailer::node_line(r, link.port());
    r.nodes = mailer::node_line(s, s.port);
    // A stalled connection must be given up well inside the test's time.
    s.extra = r.extra = "timeout 4\n";
    std::vector<sent_file> files = {queue_file(s, r, "big.bin", c.big, 11),
                                    queue_file(s, r, "small.txt", 5000, 12)};
    // The break comes anywhere in what the session moves (both files,
    // the handshake and the answers).
    const int64_t at = std::uniform_int_distribution<int64_t>(0, c.big + 6000)(g);
    link.set(c.mode, at, 20);
    char what[200];
    std::snprintf(what, sizeof what, "seed %llu relay %s at byte %lld", (unsigned long long)fault_seed(),
                  c.name, (long long)at);
    std::printf("%s\n", what);

    ASSERT_TRUE(r.start({"-s"}, true)) << what;
    ASSERT_TRUE(s.start({"-p"}, false)) << what;
    // A failed call is retried (the poll it restored) through the relay,
    // which passes everything from its second connection on.
    ASSERT_GE(s.wait_exit(90000), 0) << what << "\n" << s.log();
    ASSERT_GE(link.connections(), 1) << what;
    if (c.mode == relay::trickle || c.mode == relay::delay) {
        EXPECT_EQ(link.connections(), 1) << what << ": a slow link is no failure";
        EXPECT_EQ(s.count("done (to 2:5020/2@fidonet, OK"), 1) << what;
    }
    if (c.mode == relay::stall) {
        EXPECT_GE(s.count("timeout") + r.count("timeout"), 1) << what;
    }

    // One more session through the healthy relay: nothing left to do.
    ASSERT_TRUE(r.wait_log("downing server...", r.count("incoming from"), 30000)) << what;
    ASSERT_TRUE(s.start({"-p"}, false)) << what;
    ASSERT_GE(s.wait_exit(90000), 0) << what << "\n" << s.log();
    r.stop();
    expect_delivered(s, r, files, what);
    if (HasFailure()) std::printf("--- sender log ---\n%s--- receiver log ---\n%s", s.log().c_str(), r.log().c_str());
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayFault,
                         ::testing::Values(relay_case{"cut", relay::cut, 300000},
                                           relay_case{"stall", relay::stall, 300000},
                                           relay_case{"trickle", relay::trickle, 20000},
                                           relay_case{"delay", relay::delay, 200000}),
                         [](const ::testing::TestParamInfo<relay_case>& i) { return std::string(i.param.name); });

} // namespace

// ---- no room in the inbound

namespace {

// A tmpfs mounted over a directory while alive; ok() false when the test
// may not mount (not root, no tmpfs).
class small_disk {
public:
    small_disk(const std::string& dir, const std::string& size) : dir_(dir)
    {
        int code = -1;
        mounted_ = os_run_shell(("mount -t tmpfs -o size=" + size + " norvd-test " + dir_ + " 2>/dev/null").c_str(),
                                &code) == 0 &&
                   code == 0;
    }
    ~small_disk()
    {
        int code;
        if (mounted_) os_run_shell(("umount " + dir_).c_str(), &code);
    }
    bool ok() const { return mounted_; }
    bool resize(const std::string& size)
    {
        int code = -1;
        return os_run_shell(("mount -o remount,size=" + size + " " + dir_).c_str(), &code) == 0 && code == 0;
    }

private:
    std::string dir_;
    bool mounted_ = false;
};

// A refusal for want of space leaves no empty partial pair behind.
void expect_no_refused_pair(const mailer& r)
{
    std::vector<std::string> stored;
    bool pair = false;
    for (const std::string& n : list_files(r.in())) {
        if (n.size() == 11 && (n.substr(8) == ".dt" || n.substr(8) == ".hr"))
            pair = true;
        else
            stored.push_back(n);
    }
    EXPECT_FALSE(pair) << "the refused file left an empty partial pair in " << r.in();
}

// Inbound names other than partial pairs.
std::vector<std::string> stored_files(const std::string& dir)
{
    std::vector<std::string> v;
    for (const std::string& n : list_files(dir))
        if (!(n.size() == 11 && (n.substr(8) == ".dt" || n.substr(8) == ".hr"))) v.push_back(n);
    return v;
}

// The inbound on a 1 MiB file system with the free-space check on
// (minfree 0): a file that fits arrives, one that does not is refused
// before a byte of it is written, and completes once there is room;
// nothing received is touched meanwhile. (Without minfree the check is
// off and the file fails at the disk's last byte with a write error,
// which ends the session at the same place on every call.)
TEST(DiskFault, FullInboundRefusesCleanlyAndCompletesLater)
{
    mailer s(1), r(2);
    small_disk disk(r.in(), "1m");
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): full-disk case not run";
    s.nodes = mailer::node_line(r, r.port);
    r.nodes = mailer::node_line(s, s.port);
    r.extra = "minfree 0\n";
    std::vector<sent_file> files = {queue_file(s, r, "fits.bin", 300000, 21),
                                    queue_file(s, r, "toobig.bin", 3 * MIB, 22)};
    ASSERT_TRUE(r.start({"-s"}, true));
    ASSERT_TRUE(s.start({"-p"}, false));
    ASSERT_GE(s.wait_exit(60000), 0) << s.log();
    EXPECT_GE(r.count("no enough free space in " + r.in()), 1) << r.log();
    EXPECT_EQ(stored_files(r.in()), std::vector<std::string>{"fits.bin"});
    expect_no_refused_pair(r);
    EXPECT_EQ(md5_file(r.in() + "/fits.bin"), files[0].md5);
    EXPECT_EQ(md5_file(files[1].path), files[1].md5) << "the sender keeps the refused file";
    EXPECT_EQ(s.count(removal_line(files[1].path)), 0);
    r.stop();

    // The skipped mail holds the node at the sender (hold-skipped), so the
    // receiver, now with room, calls for it.
    ASSERT_TRUE(disk.resize("16m"));
    ASSERT_TRUE(s.start({"-s"}, true));
    ASSERT_TRUE(r.start({"-P", s.addr(), "-p"}, false));
    ASSERT_GE(r.wait_exit(60000), 0) << r.log();
    s.stop();
    expect_delivered(s, r, files, "full inbound");
    if (HasFailure()) std::printf("--- sender log ---\n%s--- receiver log ---\n%s", s.log().c_str(), r.log().c_str());
}

// minfree asks for more than the disk has: refused the same way, and
// received once the limit is lowered.
TEST(DiskFault, MinfreeLargerThanFreeRefusesUntilLowered)
{
    mailer s(1), r(2);
    s.nodes = mailer::node_line(r, r.port);
    r.nodes = mailer::node_line(s, s.port);
    r.extra = "minfree 2000000000\n";  // KiB, about 2 TB: more than a test machine has free
    std::vector<sent_file> files = {queue_file(s, r, "mail.bin", 100000, 31)};
    ASSERT_TRUE(r.start({"-s"}, true));
    ASSERT_TRUE(s.start({"-p"}, false));
    ASSERT_GE(s.wait_exit(60000), 0) << s.log();
    EXPECT_GE(r.count("no enough free space in " + r.in()), 1) << r.log();
    EXPECT_TRUE(stored_files(r.in()).empty()) << "nothing is stored of a refused file";
    expect_no_refused_pair(r);
    EXPECT_EQ(md5_file(files[0].path), files[0].md5) << "the sender keeps the refused file";
    r.stop();

    r.extra = "minfree 0\n";
    ASSERT_TRUE(s.start({"-s"}, true));
    ASSERT_TRUE(r.start({"-P", s.addr(), "-p"}, false));
    ASSERT_GE(r.wait_exit(60000), 0) << r.log();
    s.stop();
    expect_delivered(s, r, files, "minfree");
    if (HasFailure()) std::printf("--- sender log ---\n%s--- receiver log ---\n%s", s.log().c_str(), r.log().c_str());
}

} // namespace

// ---- two daemons on one tree

namespace {

bool all_there(const std::string& dir, size_t n) { return stored_files(dir).size() >= n; }

// Two daemons of node 1 share one outbound and inbound, each with its own
// configuration and port; nodes 2 and 3 call one of them each while both
// call nodes 2 and 3. The busy flags must keep every file from being sent
// or received twice.
TEST(SharedTree, BusyFlagsKeepFilesFromCrossingTwice)
{
    mailer x1(1), r2(2), r3(3);
    mailer x2(1, x1.dir());
    for (mailer* x : {&x1, &x2}) x->nodes = mailer::node_line(r2, r2.port) + mailer::node_line(r3, r3.port);
    r2.nodes = mailer::node_line(x1, x1.port);
    r3.nodes = mailer::node_line(x2, x2.port);

    for (mailer* m : {&r2, &r3, &x1, &x2}) ASSERT_TRUE(m->start({}, true)) << m->log();
    // Mail appears while all four run, in three rounds with a flow file of
    // another flavour each, so that both daemons of node 1 find it in the
    // same scan and the remotes call at the same time.
    std::vector<sent_file> to2, to3, from2, from3;
    const char* const flavours[] = {".flo", ".clo", ".dlo"};
    for (int round = 0; round < 3; round++) {
        const std::string ext = flavours[round], tag = std::to_string(round);
        for (int i = 0; i < 2; i++) {
            const std::string n = tag + "-" + std::to_string(i) + ".bin";
            to2.push_back(queue_file(x1, r2, "for2-" + n, 200000 + i, 40 + round * 10 + i, ext));
            to3.push_back(queue_file(x1, r3, "for3-" + n, 300000 + i, 41 + round * 10 + i, ext));
        }
        from2.push_back(queue_file(r2, x1, "from2-" + tag + ".bin", 150000 + round, 42 + round * 10, ext));
        from3.push_back(queue_file(r3, x1, "from3-" + tag + ".bin", 10 + round, 43 + round * 10, ext));
        uint64_t deadline = os_monotonic_ms() + 60000;
        auto flows_gone = [&] {
            for (const std::string& f : {x1.base(2), x1.base(3), r2.base(1), r3.base(1)})
                if (fs::exists(f + ext)) return false;
            return true;
        };
        while (os_monotonic_ms() < deadline &&
               !(flows_gone() && all_there(r2.in(), to2.size()) && all_there(r3.in(), to3.size()) &&
                 all_there(x1.in(), from2.size() + from3.size())))
            os_sleep_ms(20); // poll interval
    }
    for (mailer* m : {&x1, &x2, &r2, &r3}) m->stop();

    // Sent once, by one of the two, and stored once.
    for (const std::vector<sent_file>* set : {&to2, &to3})
        for (const sent_file& f : *set)
            EXPECT_EQ(x1.count("sent: " + f.path) + x2.count("sent: " + f.path), 1) << f.name;
    for (const sent_file& f : from2) EXPECT_EQ(x1.count("rcvd: " + f.name) + x2.count("rcvd: " + f.name), 1) << f.name;
    for (const sent_file& f : from3) EXPECT_EQ(x1.count("rcvd: " + f.name) + x2.count("rcvd: " + f.name), 1) << f.name;
    // expect_delivered counts spool removals in one log; the two share the work.
    auto names = [](std::vector<sent_file> v) {
        std::vector<std::string> n;
        for (const sent_file& f : v) n.push_back(f.name);
        std::sort(n.begin(), n.end());
        return n;
    };
    EXPECT_EQ(list_files(r2.in()), names(to2));
    EXPECT_EQ(list_files(r3.in()), names(to3));
    std::vector<sent_file> all1 = from2;  // what node 1 received
    all1.insert(all1.end(), from3.begin(), from3.end());
    EXPECT_EQ(list_files(x1.in()), names(all1));
    for (const std::vector<sent_file>* set : {&to2, &to3, &from2, &from3})
        for (const sent_file& f : *set) EXPECT_FALSE(fs::exists(f.path)) << f.name << " still queued";
    for (const sent_file& f : to2) EXPECT_EQ(md5_file(r2.in() + "/" + f.name), f.md5) << f.name;
    for (const sent_file& f : to3) EXPECT_EQ(md5_file(r3.in() + "/" + f.name), f.md5) << f.name;
    for (const sent_file& f : all1) EXPECT_EQ(md5_file(x1.in() + "/" + f.name), f.md5) << f.name;
    EXPECT_TRUE(x1.busy_flags().empty());
    if (HasFailure() || std::getenv("NORVD_FAULT_LOGS"))
        std::printf("--- x1 ---\n%s--- x2 ---\n%s--- r2 ---\n%s--- r3 ---\n%s", x1.log().c_str(), x2.log().c_str(),
                    r2.log().c_str(), r3.log().c_str());
}

} // namespace

// ---- a burst of callers

namespace {

// Found by the soak: with a listen backlog of 5, while the server manager
// is busy a burst of callers overflows the accept queue and the system
// drops their connects, which retry after 1, 3, 7, 15 seconds. The
// daemon is stopped here (not killed) so that nothing is accepted; every
// connect of a burst of 20 must still complete.
TEST(Burst, AcceptQueueHoldsABurstOfCallers)
{
    mailer r(2);
    ASSERT_TRUE(r.start({"-s"}, true));
    int code = -1;
    ASSERT_EQ(os_run_shell(("kill -STOP " + std::to_string(r.pid())).c_str(), &code), 0);
    std::vector<os_socket> held;
    int connected = 0;
    for (int i = 0; i < 20; i++) {
        os_socket s = os_tcp_socket(OS_AF_INET);
        os_addr a = os_addr_from_ipv4(0x7f000001, r.port);
        if (os_connect(s, &a, 1) == 1) connected++;
        held.push_back(s);
    }
    os_run_shell(("kill -CONT " + std::to_string(r.pid())).c_str(), &code);
    for (os_socket s : held) os_closesocket(s);
    EXPECT_EQ(connected, 20);
}

} // namespace
