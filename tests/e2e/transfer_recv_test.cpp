// Receiving files, end to end: the real daemon answers the scripted peer,
// which sends files into its inbound. Announced times kept, resumption of
// a broken file through M_GET, skip rules, files already present, bumped
// names, name case, the packet-header check, the free-space limit, names
// that try to leave the inbound, and malformed numbers in M_FILE.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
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

const int64_t T0 = 1700000001; // odd on purpose: stored times are exact

// A partial pair's file: eight hex digits and ".dt" or ".hr".
bool is_pair_name(const std::string& n)
{
    if (n.size() != 11 || n[8] != '.') return false;
    for (int i = 0; i < 8; i++)
        if (!std::isxdigit((unsigned char)n[i])) return false;
    return n.compare(9, 2, "dt") == 0 || n.compare(9, 2, "hr") == 0;
}

int64_t mtime_of(const std::string& path)
{
    os_stat_info st;
    return os_stat(path.c_str(), &st) ? st.mtime : -1;
}

class Receive : public norvd_test::daemon_fixture<> {
protected:
    std::string in() const { return d->dir() + "/in"; }
    // Sends a whole file and returns the daemon's answer to it.
    peer_block offer(remote& r, const std::string& name, const std::string& content, int64_t t)
    {
        peer_block b;
        EXPECT_TRUE(r.p.send_file(name, content, t));
        EXPECT_EQ(r.next_answer(b), peer_status::ok) << name;
        return b;
    }
    void expect_ok_end(remote& r, const std::string& addr = "2:5020/1@fidonet")
    {
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from " + addr + ", OK"));
    }
};

TEST_F(Receive, StoredSkippedAlreadyHadAndBumped)
{
    start({"skip all 0 *.skp\nskip all !0 *.del\n", {}});
    write_file(in() + "/test.zip", "an older test.zip");
    write_file(in() + "/12345678.pkt", "an older packet");

    remote r;
    ASSERT_TRUE(r.login(*d));
    const std::string hello = "Hello, inbound!\n";
    struct step {
        const char* name;
        std::string content;
        int64_t time;
        int answer;
    };
    const step steps[] = {
        {"hello.txt", hello, T0, M_GOT},
        {"empty.txt", "", T0, M_GOT},
        {"a.skp", "skipped, kept by the sender", T0, M_SKIP},
        {"a.del", "skipped, dropped by the sender", T0, M_GOT},
        {"hello.txt", hello, T0 ^ 1, M_GOT}, // already there: the lowest bit of the time is ignored
        {"test.zip", "first new test.zip", T0, M_GOT},
        {"test.zip", "second new test.zip!", T0, M_GOT},
        {"12345678.pkt", "a new packet", T0, M_GOT},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        peer_block b = offer(r, s.name, s.content, s.time);
        EXPECT_TRUE(b.is_cmd);
        EXPECT_EQ(b.type, s.answer) << b.text;
        EXPECT_EQ(b.text, wire_text(s.name, (int64_t)s.content.size(), s.time));
    }
    expect_ok_end(r);

    EXPECT_EQ(read_file(in() + "/hello.txt"), hello);
    EXPECT_EQ(mtime_of(in() + "/hello.txt"), T0);
    EXPECT_EQ(d->count("already have hello.txt"), 1);
    EXPECT_EQ(d->count("skipping a.skp (non-destructive"), 1);
    EXPECT_EQ(d->count("skipping a.del (destructive"), 1);
    EXPECT_EQ(read_file(in() + "/test.zip"), "an older test.zip");
    EXPECT_EQ(read_file(in() + "/test.ziq"), "first new test.zip");
    EXPECT_EQ(read_file(in() + "/test.zir"), "second new test.zip!");
    EXPECT_EQ(read_file(in() + "/12345678.pkt"), "an older packet");
    EXPECT_EQ(read_file(in() + "/12345679.pkt"), "a new packet");
    // Nothing else: no skipped file, no partial left.
    EXPECT_TRUE(path_exists(in() + "/empty.txt"));
    EXPECT_EQ(file_size(in() + "/empty.txt"), 0);
    EXPECT_EQ(list_files(in()), (std::vector<std::string>{"12345678.pkt", "12345679.pkt",
                                                          "empty.txt", "hello.txt", "test.zip",
                                                          "test.ziq", "test.zir"}));
    EXPECT_EQ(d->count("done (from 2:5020/1@fidonet, OK, S/R: 0/5 ("), 1);
}

TEST_F(Receive, SessionKindChoosesTheInboundAndTheSkipRules)
{
    start({"skip unsecure 0 *.exe\n", {}});
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "non-secure");
        remote r;
        ASSERT_TRUE(secure ? r.login(*d) : r.login(*d, "2:5020/77@fidonet", "-"));
        EXPECT_EQ(offer(r, "a.exe", "program", T0).type, secure ? M_GOT : M_SKIP);
        EXPECT_EQ(offer(r, "b.txt", secure ? "secure" : "non-secure", T0).type, M_GOT);
        expect_ok_end(r, secure ? "2:5020/1@fidonet" : "2:5020/77@fidonet");
    }
    EXPECT_EQ(list_files(in()), (std::vector<std::string>{"a.exe", "b.txt"}));
    EXPECT_EQ(read_file(in() + "/b.txt"), "secure");
    EXPECT_EQ(list_files(d->dir() + "/insec"), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(read_file(d->dir() + "/insec/b.txt"), "non-secure");
}

TEST_F(Receive, BrokenFileIsResumedFromItsPartial)
{
    start();
    const std::string content = pattern(100000, 1);
    const int64_t cut = 40000;
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", (int64_t)content.size(), T0) + " 0"));
        for (int64_t at = 0; at < cut; at += 8000) ASSERT_TRUE(r.p.send_data(content.substr(at, 8000)));
        ASSERT_TRUE(wait_partial(in(), cut));
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
    EXPECT_EQ(partial_size(in()), cut);
    EXPECT_FALSE(path_exists(in() + "/big.bin"));

    remote r;
    ASSERT_TRUE(r.login(*d));
    // Announced from the start and streamed at once, as a sender that does
    // not wait does: the blocks before the daemon's M_GET are dropped.
    ASSERT_TRUE(r.p.send_file("big.bin", pattern(content.size(), 9), T0));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    EXPECT_EQ(get.type, M_GET);
    EXPECT_EQ(get.text, wire_text("big.bin", (int64_t)content.size(), T0) + " " + std::to_string(cut));
    peer_block got;
    ASSERT_TRUE(r.p.send_file("big.bin", content, T0, cut));
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    expect_ok_end(r);
    EXPECT_EQ(read_file(in() + "/big.bin"), content);
    EXPECT_EQ(mtime_of(in() + "/big.bin"), T0);
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(d->count("have 40000 byte(s) of big.bin"), 1);
}

// A daemon killed between storing a file and removing its record leaves
// the record; when the sender offers the file again it is "already had",
// and the record goes with that answer.
TEST_F(Receive, RecordOfAFileAlreadyStoredGoesWhenTheFileIsOfferedAgain)
{
    start();
    const std::string content = "stored just before the kill\n";
    write_file(in() + "/left.txt", content);
    ASSERT_TRUE(os_set_file_time((in() + "/left.txt").c_str(), T0));
    write_file(in() + "/0000beef.hr",
               "left.txt " + std::to_string(content.size()) + " " + std::to_string(T0) +
                   " 2:5020/1@fidonet\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    peer_block b = offer(r, "left.txt", content, T0);
    EXPECT_EQ(b.type, M_GOT) << b.text;
    expect_ok_end(r);
    EXPECT_EQ(d->count("already have left.txt"), 1);
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"left.txt"});
}

TEST_F(Receive, InterruptedPacketIsDiscardedOtherFilesKept)
{
    start();
    remote r;
    ASSERT_TRUE(r.login(*d));
    // Half a packet, then another file: the packet's partial goes.
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("0badc0de.pkt", 1000, T0) + " 0"));
    ASSERT_TRUE(r.p.send_data(pattern(400, 5)));
    ASSERT_TRUE(wait_partial(in(), 400));
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("half.zip", 1000, T0) + " 0"));
    ASSERT_TRUE(r.p.send_data(pattern(300, 6)));
    ASSERT_TRUE(d->wait_for("0badc0de.pkt: partial .pkt"));
    // The packet's partial is gone and only the new file's is left.
    ASSERT_TRUE(wait_only_partial(in(), 300)) << partial_size(in());
    // A broken session keeps the other file's partial for a resume.
    r.p.abort();
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
    ASSERT_TRUE(d->wait_for("downing server..."));
    EXPECT_EQ(partial_size(in()), 300);
    EXPECT_EQ(list_files(in()).size(), 2u); // its .dt and .hr only
}

TEST_F(Receive, TempInboundHoldsThePartials)
{
    make();
    const std::string temp = d->dir() + "/tmpin";
    fs::create_directories(temp);
    d->reconfigure(0, "temp-inbound " + temp + "\n");
    ASSERT_TRUE(d->start()) << d->console();
    const std::string content = pattern(70000, 7);
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("moved.bin", 70000, T0) + " 0"));
        ASSERT_TRUE(r.p.send_data(content.substr(0, 20000)));
        ASSERT_TRUE(wait_partial(temp, 20000));
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("downing server..."));
    EXPECT_EQ(partial_size(in()), -1);
    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("moved.bin", 70000, T0) + " 0"));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    EXPECT_EQ(get.text, wire_text("moved.bin", 70000, T0) + " 20000");
    ASSERT_TRUE(r.p.send_file("moved.bin", content, T0, 20000));
    peer_block got;
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    expect_ok_end(r);
    EXPECT_EQ(read_file(in() + "/moved.bin"), content);
    EXPECT_TRUE(list_files(temp).empty());
}

TEST_F(Receive, TempInboundOnAnotherVolumeIsRefusedAtStart)
{
    // The final move is a rename, which cannot cross volumes. A memory
    // file system is a volume of its own on most systems.
    const std::string temp = "/dev/shm/norvd-xfer-" + std::to_string(os_getpid());
    std::error_code ec;
    fs::create_directories(temp, ec);
    if (ec) GTEST_SKIP() << "no " << temp;
    make({"temp-inbound " + temp + "\n", {}});
    os_stat_info a, b;
    const bool apart = os_stat(temp.c_str(), &a) && os_stat(d->dir().c_str(), &b) && a.dev != b.dev;
    if (apart) {
        EXPECT_FALSE(d->start(5000));
        EXPECT_NE(d->console().find("Inbound and temp-inbound must be in the same partition"),
                  std::string::npos);
    }
    fs::remove_all(temp, ec);
    if (!apart) GTEST_SKIP() << temp << " is on the inbound's volume";
}

TEST_F(Receive, TwoNodesSendTheSameNameAtOnce)
{
    start({"node 2:5020/5 - fifth\n", {}});
    const std::string a = pattern(50000, 11), b = pattern(50000, 12);
    remote ra, rb;
    ASSERT_TRUE(ra.login(*d));
    ASSERT_TRUE(rb.login(*d, "2:5020/5@fidonet", "fifth"));
    // Same name, size and time; each partial stays with its own node.
    const std::string head = wire_text("same.txt", 50000, T0) + " 0";
    ASSERT_TRUE(ra.p.send_command(M_FILE, head));
    ASSERT_TRUE(ra.p.send_data(a.substr(0, 20000)));
    ASSERT_TRUE(wait_partial(in(), 20000));
    ASSERT_TRUE(rb.p.send_command(M_FILE, head));
    ASSERT_TRUE(rb.p.send_data(b.substr(0, 10000)));
    ASSERT_TRUE(d->wait_for("receiving same.txt", 2));
    ASSERT_TRUE(ra.p.send_data(a.substr(20000, 30000)));
    ASSERT_TRUE(rb.p.send_data(b.substr(10000, 20000)));
    ASSERT_TRUE(rb.p.send_data(b.substr(30000, 20000)));
    peer_block ga, gb;
    ASSERT_EQ(ra.next_answer(ga), peer_status::ok);
    ASSERT_EQ(rb.next_answer(gb), peer_status::ok);
    EXPECT_EQ(ga.type, M_GOT);
    EXPECT_EQ(gb.type, M_GOT);
    EXPECT_EQ(ra.finish(), peer_status::closed);
    EXPECT_EQ(rb.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("downing server...", 2));
    ASSERT_EQ(list_files(in()), (std::vector<std::string>{"same.txt", "same.txu"}));
    const std::string first = read_file(in() + "/same.txt"), second = read_file(in() + "/same.txu");
    EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
}

struct name_case {
    const char* config;
    const char* wire;
    const char* stored;
};

TEST_F(Receive, StoredNames)
{
    const name_case cases[] = {
        {"inboundcase upper\n", "readme.txt", "README.TXT"},
        {"inboundcase lower\n", "READ.ME", "read.me"},
        {"", "my\\x20file.txt", "my file.txt"},
        {"", "a:b.txt", "a_b.txt"},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.wire);
        start({c.config, {}});
        remote r;
        ASSERT_TRUE(r.login(*d));
        peer_block b = offer(r, c.wire, "content", T0);
        EXPECT_EQ(b.type, M_GOT);
        expect_ok_end(r);
        EXPECT_EQ(list_files(in()), std::vector<std::string>{c.stored});
    }
}

// A type-2 packet header from net/node, zone and point left unknown.
std::string packet_from(int net, int node)
{
    std::string h(58, '\0');
    auto put16 = [&](size_t at, int v) {
        h[at] = (char)(v & 0xff);
        h[at + 1] = (char)((v >> 8) & 0xff);
    };
    put16(0, node);
    put16(18, 2);
    put16(20, net);
    return h + "message body";
}

TEST_F(Receive, PacketHeaderNamingAnotherNodeKeepsTheCheckExtension)
{
    start({"check-pkthdr all bad\n", {}});
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(offer(r, "0000ffff.pkt", packet_from(100, 999), T0).type, M_GOT);
    EXPECT_EQ(offer(r, "00001111.pkt", packet_from(5020, 1), T0).type, M_GOT);
    expect_ok_end(r);
    EXPECT_EQ(list_files(in()), (std::vector<std::string>{"00001111.pkt", "0000ffff.bad"}));
    EXPECT_EQ(read_file(in() + "/0000ffff.bad"), packet_from(100, 999));
    EXPECT_EQ(d->count("bad pkt addr: "), 1);
}

TEST_F(Receive, MinfreeRefusesAFileThatDoesNotFit)
{
    make();
    const int64_t free_kb = free_space_kb((d->dir() + "/in").c_str());
    ASSERT_GT(free_kb, 0);
    // Wide margins: other work on the machine (the gigabyte transfers of this
    // suite among it) moves the free space by gigabytes while this runs.
    const int64_t margin_kb = 8 * 1024 * 1024;
    if (free_kb < 2 * margin_kb) GTEST_SKIP() << "needs 16 GiB free, has " << free_kb << " KiB";
    d = std::make_unique<test_daemon>(
        daemon_setup{"minfree " + std::to_string(free_kb - margin_kb) + "\n", {}});
    ASSERT_TRUE(d->start()) << d->console();

    remote r;
    ASSERT_TRUE(r.login(*d));
    const std::string fits = pattern(1 << 20, 2); // 1 MiB, far below the margin
    EXPECT_EQ(offer(r, "fits.bin", fits, T0).type, M_GOT);
    // Announced only: far beyond what the margin could ever make room for;
    // no data is sent for it.
    const int64_t huge = int64_t{1} << 40;
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("huge.bin", huge, T0) + " 0"));
    peer_block b;
    ASSERT_EQ(r.next_answer(b), peer_status::ok);
    EXPECT_EQ(b.type, M_SKIP);
    EXPECT_EQ(b.text, wire_text("huge.bin", huge, T0));
    // Once refused, the rest of the session is kept for later too.
    EXPECT_EQ(offer(r, "small.txt", "tiny", T0).type, M_SKIP);
    expect_ok_end(r);
    EXPECT_EQ(d->count("no enough free space in " + in() + " ("), 1);
    // The refused file's record, made before the space was checked, holds
    // no data and does not stay.
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"fits.bin"});
    EXPECT_EQ(read_file(in() + "/fits.bin"), fits);
}

// Everything under root except the inbound and the daemon's own files, by
// path, with size and time.
std::map<std::string, std::pair<int64_t, int64_t>> snapshot(const std::string& root)
{
    std::map<std::string, std::pair<int64_t, int64_t>> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (rel == "in" || rel.rfind("in/", 0) == 0 || rel == "norvd.log" || rel == "stdout" ||
            rel == "stderr" || rel == "norvd.pid")
            continue;
        os_stat_info st;
        os_stat(it->path().string().c_str(), &st);
        // Directories change their times with every busy flag.
        m[rel] = st.is_dir ? std::make_pair(int64_t(-1), int64_t(-1)) : std::make_pair(st.size, st.mtime);
    }
    return m;
}

TEST_F(Receive, NamesFromTheRemoteNeverLeaveTheInbound)
{
    make();
    const std::string token = "xferesc" + std::to_string(os_getpid());
    fs::create_directories(d->dir() + "/in/sub");
    write_file(d->dir() + "/sentinel", "keep me");
    write_file(d->dir() + "/in/sub/inner", "keep me too");
    ASSERT_TRUE(d->start()) << d->console();
    const std::string wires[] = {
        "../sentinel",
        "..\\sentinel",
        "..\\x2fsentinel",
        "..\\x5csentinel",
        "..\\x2f..\\x2f" + token,
        "../../" + token,
        "/tmp/" + token,
        "\\x2ftmp\\x2f" + token,
        "sub/../../sentinel",
        "sub\\x2finner",
        "..",
        ".",
        "\\x2e\\x2e",
        "\\x2e",
        "\\x00",
        "\\x00../../" + token,
        "c:\\x5c" + token,
        "ctl\x01\x02\x7f" + token,
        "ctl\\x01\\x0a\\x1b" + token,
        "\\x",
        "\\",
        "0000abcd.hr", // the form of a partial pair's record
        "0000abcd.dt",
    };
    const auto before = snapshot(d->dir());
    int n = 0;
    std::vector<std::string> stored_payloads;
    for (const std::string& w : wires) {
        SCOPED_TRACE(w);
        const std::string payload = "payload " + std::to_string(n) + " " + token;
        remote r;
        ASSERT_TRUE(r.login(*d));
        peer_block b;
        ASSERT_TRUE(r.p.send_file(w, payload, T0 + 2 * n++));
        peer_status st = r.next_answer(b);
        if (st == peer_status::ok && b.type == M_GOT) {
            stored_payloads.push_back(payload);
            EXPECT_EQ(r.finish(), peer_status::closed);
        } else {
            // Refused: any answer but a hang.
            EXPECT_NE(st, peer_status::timeout);
            r.p.close();
        }
        ASSERT_TRUE(d->wait_for("downing server...", n));
        ASSERT_TRUE(d->running());
    }
    EXPECT_EQ(snapshot(d->dir()), before);
    EXPECT_EQ(read_file(d->dir() + "/sentinel"), "keep me");
    EXPECT_EQ(read_file(d->dir() + "/in/sub/inner"), "keep me too");
    EXPECT_EQ(list_files(d->dir() + "/in/sub"), std::vector<std::string>{"inner"});
    // Each stored payload lies in exactly one plain file directly in the inbound.
    std::map<std::string, int> found;
    // (A name that wipes to one already taken and cannot be bumped, such
    // as "_", is stored under a numbered name.)
    for (const std::string& f : list_files(in()))
        if (!is_pair_name(f)) found[read_file(in() + "/" + f)]++;
    for (const std::string& p : stored_payloads) EXPECT_EQ(found[p], 1) << p;
    EXPECT_EQ(found.size(), stored_payloads.size());
    // Nor anywhere beside the test tree.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
        EXPECT_EQ(e.path().filename().string().find(token), std::string::npos) << e.path();
    EXPECT_FALSE(path_exists("/" + token));
}

struct bad_number_case {
    const char* args; // after the name
};

TEST_F(Receive, MalformedNumbersInMFileAreRefusedCleanly)
{
    start();
    write_file(in() + "/victim.txt", "must stay whole");
    const std::string partial_content = pattern(30000, 3);
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("resume.bin", 90000, T0) + " 0"));
        ASSERT_TRUE(r.p.send_data(partial_content));
        ASSERT_TRUE(wait_partial(in(), 30000));
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("downing server..."));
    const bad_number_case cases[] = {
        {"-5 1700000001 0"},
        {"abc 1700000001 0"},
        {"15x 1700000001 0"},
        {"99999999999999999999 1700000001 0"},
        {"90000 -1 0"},
        {"90000 x 0"},
        {"90000 99999999999999999999 0"},
        {"90000 1700000001 -7"},
        {"90000 1700000001 abc"},
        {"90000 1700000001 99999999999999999999"},
        {"90000 1700000001"},
    };
    int sessions = 1;
    for (const char* name : {"resume.bin", "victim.txt"}) {
        for (const bad_number_case& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.args);
            remote r;
            ASSERT_TRUE(r.login(*d));
            ASSERT_TRUE(r.p.send_command(M_FILE, std::string(name) + " " + c.args));
            peer_block b;
            // The refusal comes at once; a file taken in would wait for data.
            peer_status st = r.next_answer(b, 3000);
            if (st == peer_status::ok) {
                EXPECT_EQ(b.type, M_ERR) << b.text;
                EXPECT_EQ(b.text, "M_FILE: cannot parse args");
                EXPECT_EQ(r.p.wait_closed(XFER_WAIT_MS), peer_status::closed);
            } else {
                EXPECT_EQ(st, peer_status::closed);
                r.p.close();
            }
            ASSERT_TRUE(d->wait_for("downing server...", ++sessions));
            ASSERT_TRUE(d->running());
        }
    }
    EXPECT_EQ(read_file(in() + "/victim.txt"), "must stay whole");
    EXPECT_EQ(partial_size(in()), 30000);
    // The partial is still good: the file resumes from it.
    remote r;
    ASSERT_TRUE(r.login(*d));
    const std::string whole = partial_content + pattern(60000, 4);
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("resume.bin", 90000, T0) + " 0"));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    EXPECT_EQ(get.text, wire_text("resume.bin", 90000, T0) + " 30000");
    ASSERT_TRUE(r.p.send_file("resume.bin", whole, T0, 30000));
    peer_block got;
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    expect_ok_end(r);
    EXPECT_EQ(read_file(in() + "/resume.bin"), whole);
}

// The partial pairs (".hr" and ".dt" files) in dir.
std::vector<std::string> pairs_in(const std::string& dir)
{
    std::vector<std::string> out;
    for (const std::string& f : list_files(dir))
        if (is_pair_name(f)) out.push_back(f);
    return out;
}

TEST_F(Receive, AnnouncementsWithoutDataLeaveNoPairs)
{
    make();
    const std::string temp = d->dir() + "/tmpin";
    fs::create_directories(temp);
    d->reconfigure(0, "temp-inbound " + temp + "\n");
    ASSERT_TRUE(d->start()) << d->console();
    remote r;
    ASSERT_TRUE(r.login(*d));
    // One file with data of its own, announced again and again at offsets
    // it does not have: it keeps its one pair.
    const std::string part = pattern(3000, 21);
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("kept.bin", 9000, T0) + " 0"));
    ASSERT_TRUE(r.p.send_data(part));
    ASSERT_TRUE(wait_partial(temp, 3000));
    // Many files at offsets the daemon does not hold, each answered by an
    // M_GET from 0 and never sent; some at the remote's offset request.
    const int files = 300;
    for (int i = 0; i < files; i++) {
        SCOPED_TRACE(i);
        const std::string name = "f" + std::to_string(i) + ".bin";
        const int64_t size = 5000 + i;
        const char* offset = i % 3 == 0 ? " -1" : i % 3 == 1 ? " 100" : " 4999";
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text(name, size, T0) + offset));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GET);
        EXPECT_EQ(b.text, wire_text(name, size, T0) + " 0");
        if (i % 50 == 0) {
            ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("kept.bin", 9000, T0) + " 7"));
            ASSERT_EQ(r.next_answer(b), peer_status::ok);
            EXPECT_EQ(b.text, wire_text("kept.bin", 9000, T0) + " 3000");
        }
    }
    // One taken in at offset 0 but ended by the batch before any data.
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("nodata.bin", 800, T0) + " 0"));
    ASSERT_TRUE(d->wait_for("receiving nodata.bin"));
    ASSERT_TRUE(r.send_eob());
    ASSERT_TRUE(d->wait_for("receiving of nodata.bin interrupted"));
    r.p.abort();
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
    ASSERT_TRUE(d->wait_for("downing server..."));

    const std::vector<std::string> left = pairs_in(temp);
    EXPECT_EQ(left.size(), 2u) << "first of them: " << (left.empty() ? "" : left[0]);
    EXPECT_EQ(partial_size(temp), 3000);
    EXPECT_TRUE(list_files(in()).empty());
}

class ReceiveMode : public Receive, public ::testing::WithParamInterface<bool> {
protected:
    bool nd() const { return GetParam(); }
    // The node's setup for either mode, and its login.
    std::string node_config() const { return nd() ? "node 2:5020/4 - ndpass -nd\n" : ""; }
    std::string node_addr() const { return nd() ? "2:5020/4@fidonet" : "2:5020/1@fidonet"; }
    bool login(remote& r) const
    {
        return nd() ? r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND") : r.login(*d);
    }
};

// A complete file whose name is taken and cannot be bumped is stored under
// a numbered name: confirmed, it must not stay in the partial area where the
// next session's cleanup of old partials would find it.
TEST_P(ReceiveMode, FileWhoseNameCannotBeBumpedIsStoredUnderANumber)
{
    start({node_config() + "kill-old-partial-files 60\n", {}});
    write_file(in() + "/x.z", "older x.z");
    write_file(in() + "/a._", "older a._");
    write_file(in() + "/__", "older __");
    struct step {
        const char* wire;
        const char* stored;
        std::string content;
    };
    const step steps[] = {
        {"x.z", "x_1.z", pattern(2000, 31)},
        {"a._", "a_1._", pattern(3000, 32)},
        {"\\x2e\\x2e", "___1", pattern(4000, 33)},
    };
    {
        remote r;
        ASSERT_TRUE(login(r));
        for (const step& s : steps) {
            SCOPED_TRACE(s.wire);
            peer_block b = offer(r, s.wire, s.content, T0);
            EXPECT_EQ(b.type, M_GOT) << b.text;
        }
        EXPECT_EQ(r.finish(), peer_status::closed);
        EXPECT_TRUE(d->wait_for("done (from " + node_addr() + ", OK, S/R: 0/3 ("));
    }
    // A later session, whose partial cleanup sees every pair left.
    {
        remote r;
        ASSERT_TRUE(login(r));
        EXPECT_EQ(offer(r, "later.txt", "later", T0).type, M_GOT);
        EXPECT_EQ(r.finish(), peer_status::closed);
        EXPECT_TRUE(d->wait_for("done (from " + node_addr() + ", OK", 2));
    }
    for (const step& s : steps) {
        SCOPED_TRACE(s.wire);
        EXPECT_EQ(md5_hex(read_file(in() + "/" + s.stored)), md5_hex(s.content));
        EXPECT_EQ(mtime_of(in() + "/" + s.stored), T0);
    }
    EXPECT_EQ(read_file(in() + "/x.z"), "older x.z");
    EXPECT_EQ(read_file(in() + "/a._"), "older a._");
    EXPECT_EQ(read_file(in() + "/__"), "older __");
    EXPECT_EQ(list_files(in()), (std::vector<std::string>{"__", "___1", "a._", "a_1._",
                                                          "later.txt", "x.z", "x_1.z"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReceiveMode, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "nd" : "plain"); });

// In ND mode the file is confirmed before it is moved. When no name at all
// is free, its data stays in its pair, which no cleanup of old partials
// removes; once a name is free the sender's announcement from its link
// status stores it without sending it again.
TEST_F(Receive, ConfirmedFileThatCannotBeMovedWaitsInItsPartial)
{
    start({"node 2:5020/4 - ndpass -nd\nkill-old-partial-files 60\n", {}});
    write_file(in() + "/a.z", "old");
    for (int i = 1; i <= 1000; i++) write_file(in() + "/a_" + std::to_string(i) + ".z", "old");
    const std::string content = pattern(6000, 41);
    {
        remote r;
        ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
        EXPECT_EQ(offer(r, "a.z", content, T0).type, M_GOT);
        ASSERT_TRUE(r.send_eob());
        EXPECT_EQ(r.p.wait_closed(XFER_WAIT_MS), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, "));
    }
    EXPECT_EQ(d->count("cannot rename a.z to it's realname! (data stored in "), 1);
    EXPECT_EQ(partial_size(in()), (int64_t)content.size());
    {
        remote r;
        ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
        EXPECT_EQ(offer(r, "other.txt", "other", T0).type, M_GOT);
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, ", 2));
    }
    EXPECT_EQ(partial_size(in()), (int64_t)content.size());

    fs::remove(in() + "/a_500.z");
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("a.z", (int64_t)content.size(), T0) + " -1"));
    peer_block get;
    ASSERT_EQ(r.next_answer(get), peer_status::ok);
    ASSERT_EQ(get.type, M_GET);
    EXPECT_EQ(get.text, wire_text("a.z", (int64_t)content.size(), T0) + " " +
                            std::to_string(content.size()));
    ASSERT_TRUE(r.p.send_file("a.z", content, T0, (int64_t)content.size()));
    peer_block got;
    ASSERT_EQ(r.next_answer(got), peer_status::ok);
    EXPECT_EQ(got.type, M_GOT);
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, ", 3));
    EXPECT_EQ(md5_hex(read_file(in() + "/a_500.z")), md5_hex(content));
    EXPECT_TRUE(pairs_in(in()).empty());
}

// A file that replaces one of its name keeps the announced time, so the
// next announcement of the same file is known as already had.
TEST_F(Receive, OverwrittenFileKeepsItsTimeAndIsNotReceivedTwice)
{
    start({"overwrite *.txt\n", {}});
    write_file(in() + "/o.txt", "the old o.txt");
    const std::string content = pattern(5000, 51);
    for (int session = 1; session <= 2; session++) {
        SCOPED_TRACE(session);
        remote r;
        ASSERT_TRUE(r.login(*d));
        EXPECT_EQ(offer(r, "o.txt", content, T0).type, M_GOT);
        expect_ok_end(r);
        EXPECT_EQ(md5_hex(read_file(in() + "/o.txt")), md5_hex(content));
        EXPECT_EQ(mtime_of(in() + "/o.txt"), T0);
    }
    EXPECT_EQ(d->count("o.txt -> " + in() + "/o.txt (overwrited)"), 1);
    EXPECT_EQ(d->count("already have o.txt ("), 1);
    EXPECT_EQ(list_files(in()), std::vector<std::string>{"o.txt"});
}

} // namespace
