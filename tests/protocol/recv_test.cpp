// The receiving side driven directly on a session record: M_FILE
// announcements with their screening (skip rules, files already had,
// refusals) and offset agreement, data blocks into real partial files,
// completion and storing (at once or in ND mode later), interrupted files,
// and M_FILE arguments that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/driver.h"
#include "protocol/eob.h"
#include "protocol/frame.h"
#include "protocol/recv.h"
#include "util/path.h"
#include "support/blocks.h"
#include "support/norvp_peer.h"

namespace {

namespace fs = std::filesystem;

// Calls the receive handlers on one session record and checks the answers they queue, the
// session's counters, the log and the files on disk. A test first opens the session, then
// announces a file, then feeds it blocks; the open file, the pending requests and the refusal
// state carry over from one call to the next. Two tests send the same traffic over a loopback
// connection and let the input pump call the handlers. Groups of similar cases run from parameter
// tables on top of the same fixture.
const int64_t T = 1600000000;  // an even announced time
const std::string TS = std::to_string(T);

// Gives a test its own directory tree, configuration and session. open() has to run before file()
// or block(), because both hand cfg and the session to the handlers, and cfg is null until then.
class Recv : public ::testing::Test {
protected:
    temp_tree tree{"recv"};
    fs::path dir = tree.path;
    config* cfg = nullptr;
    session_state s;
    // Set once session_open has run, so that TearDown leaves the session alone in a test that was
    // skipped before open().
    bool opened = false;
    os_socket conn = OS_BAD_SOCKET;   // a test's connection, closed after the session

    void SetUp() override
    {
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "unsec");
        fs::create_directories(dir / "outbound");
        test_log().start();
    }

    // The session is closed first, while the configuration it is given still exists; the
    // configuration is deleted last. Deleting a null cfg does nothing, so a test that did not open
    // anything passes through here too.
    void TearDown() override
    {
        if (opened) session_close(&s, cfg);
        if (conn != OS_BAD_SOCKET) os_closesocket(conn);
        test_log().stop();
        delete cfg;
    }

    // A configuration with the given extra lines and a secure session with
    // the known node 2:5020/2, as after a password handshake.
    void open(const std::string& extra = "", os_socket sock = OS_BAD_SOCKET)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before config_read_file reads it. The extra lines come last and must bring
        // their own line ends.
        std::ofstream(dir / "norvd.conf")
            << "domain fidonet " << (dir / "outbound").string() << " 2\n"
            << "address 2:5020/1@fidonet\n"
            << "inbound " << (dir / "in").string() << "\n"
            << "inbound-nonsecure " << (dir / "unsec").string() << "\n"
            << "node 2:5020/2 - secret\n"
            << extra;
        cfg = new config;
        ASSERT_EQ(1, config_read_file(cfg, (dir / "norvd.conf").string().c_str()));
        session_open(&s, sock, nullptr, cfg);
        // Set before the assertions below, so a failure in one of them still gets the session
        // closed.
        opened = true;
        ftn_addr a;
        ASSERT_EQ(1, addr_parse("2:5020/2", &a, cfg));
        addr_complete(&a, cfg);
        // Fills in by hand what a handshake would have left. Tests that need another security
        // level or an unknown remote change these fields after open() returns.
        s.hs.remote_addrs = {a};
        s.hs.security = SECURE;
        s.hs.stage = handshake_stage::settled;
        s.hs.known_remote = true;
        s.in.inbound_dir = cfg->inbound;
        // Starts the log afresh, so the counts in the tests don't include lines from reading the
        // configuration or opening the session.
        test_log().start();
    }

    // The session opened on a loopback connection to remote.
    void open_connected(norvp_test::peer& remote)
    {
        ASSERT_TRUE(remote.listen());
        // Kept in the fixture from the moment it exists, so TearDown closes it even when a later
        // step here fails.
        conn = os_tcp_socket(OS_AF_INET);
        ASSERT_NE(conn, OS_BAD_SOCKET);
        os_addr to = os_addr_from_ipv4(0x7f000001, remote.port());
        // Connecting before accepting works on a single thread because the system completes the
        // connection for a listening socket, and accept then picks it up.
        ASSERT_EQ(1, os_connect(conn, &to, 5));
        ASSERT_TRUE(remote.accept(5000));
        open("", conn);
    }

    // Hands the handler a writable, zero-terminated copy whose length leaves out the terminator.
    // The result is the handler's own: 1 when the session goes on, also after a skip, and 0 when
    // the announcement is refused with an error.
    int file(const std::string& arg)
    {
        std::vector<char> buf(arg.begin(), arg.end());
        buf.push_back(0);
        return handle_M_FILE(&s, buf.data(), (int)arg.size(), cfg);
    }
    // Feeds one data block to the open file. Without an open file it records a failure and returns
    // -1, which matches neither the 1 nor the 0 that callers expect. The added zero byte is not
    // counted in the length, and it gives an empty block a real buffer to point to.
    int block(const std::string& data)
    {
        EXPECT_NE(s.in.recv_file.stream, nullptr) << "no file open for the block";
        if (!s.in.recv_file.stream) return -1;
        std::vector<unsigned char> buf(data.begin(), data.end());
        buf.push_back(0);
        return receive_block(&s, buf.data(), (int)data.size(), cfg);
    }

    // The commands queued since the last call, decoded.
    std::vector<cmd> taken() { return queued_commands(s, true); }

    // A file that can't be opened reads as an empty string, so a test that expects empty content
    // has to check separately that the file exists.
    static std::string read_file(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the entries of a directory, sorted, without the journal of
    // received files that the partial area keeps.
    static std::vector<std::string> entries(const fs::path& d)
    {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().filename() != ".norvd-dupes") v.push_back(e.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the result comparable with a
        // literal list.
        std::sort(v.begin(), v.end());
        return v;
    }
    // The ".dt" of the partial whose record names `name`, or "".
    fs::path partial_of(const std::string& name)
    {
        for (const auto& e : fs::directory_iterator(dir / "in")) {
            if (e.path().extension() != ".hr") continue;
            std::string rec = read_file(e.path());
            // The space is part of the comparison, so a name doesn't match a longer one that
            // begins with it: for "p.txt" the first six characters must be "p.txt ".
            if (rec.compare(0, name.size() + 1, name + " ") == 0)
                return fs::path(e.path()).replace_extension(".dt");
        }
        return {};
    }
    int64_t mtime_of(const fs::path& p)
    {
        os_stat_info st;
        EXPECT_EQ(1, os_stat(p.string().c_str(), &st)) << p;
        return st.mtime;
    }
};

// ------------------------------------------------------------ a whole file

TEST_F(Recv, FileInSeveralBlocksIsStoredWithAnnouncedTime)
{
    open();
    ASSERT_EQ(1, file("a.txt 10 " + TS + " 0"));
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(1, test_log().count_at(3, "receiving a.txt (10 byte(s), off 0)"));
    ASSERT_NE(s.in.recv_file.stream, nullptr);

    ASSERT_EQ(1, block("hello"));
    EXPECT_TRUE(taken().empty());
    // With 5 of 10 bytes in, nothing may show under the final name yet; the file appears there
    // only once the second block completes it.
    EXPECT_FALSE(fs::exists(dir / "in" / "a.txt"));
    ASSERT_EQ(1, block("world"));

    // The confirmation repeats name, size and time from the announcement but leaves out the
    // offset. The sender recognises its file by these three, so they must come back unchanged.
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "a.txt 10 " + TS}}));
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());
    EXPECT_EQ(s.in.recv_file.stream, nullptr);
    EXPECT_EQ(read_file(dir / "in" / "a.txt"), "helloworld");
    EXPECT_EQ(mtime_of(dir / "in" / "a.txt"), T);
    EXPECT_EQ(entries(dir / "in"), (std::vector<std::string>{"a.txt"}));  // no partial left
    EXPECT_EQ(s.in.recv_count, 1);
    EXPECT_EQ(s.in.recv_bytes, 10u);
    ASSERT_EQ((int)s.in.received_list.size(), 1);
    EXPECT_EQ(std::string(s.in.received_list[0].path), (dir / "in" / "a.txt").string());
    EXPECT_EQ(1, test_log().count_prefix("rcvd: a.txt (10, "));
    EXPECT_TRUE(test_log().contains(" CPS, 2:5020/2@fidonet)"));
}

// The announced size of 0 is reached before any data, yet the file stays open after the
// announcement, as block() needs it to. The empty block is what completes it and brings the M_GOT.
TEST_F(Recv, EmptyFileIsCompletedByZeroLengthBlock)
{
    open();
    ASSERT_EQ(1, file("z.txt 0 " + TS + " 0"));
    ASSERT_EQ(1, block(""));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "z.txt 0 " + TS}}));
    ASSERT_TRUE(fs::exists(dir / "in" / "z.txt"));
    EXPECT_EQ(fs::file_size(dir / "in" / "z.txt"), 0u);
}

TEST_F(Recv, ExtraBytesEndTheSessionAndLeaveThePartialAsItWas)
{
    open();
    ASSERT_EQ(1, file("e.txt 4 " + TS + " 0"));
    ASSERT_EQ(1, block("ab"));
    // 2 bytes are on disk and 4 more arrive for a file of 4, which is 2 too many. The whole block
    // is dropped, including "cd", which would still have fitted.
    EXPECT_EQ(0, block("cdef"));
    EXPECT_EQ(1, test_log().count_at(1, "rcvd 2 extra bytes!"));
    EXPECT_TRUE(taken().empty());
    EXPECT_FALSE(fs::exists(dir / "in" / "e.txt"));
    // Only what belongs to the file is in the partial, so it can resume.
    fs::path dt = partial_of("e.txt");
    ASSERT_FALSE(dt.empty());
    EXPECT_EQ(read_file(dt), "ab");
}

TEST_F(Recv, WriteErrorEndsTheSession)
{
    // /dev/full opens normally but fails every write for lack of space. Systems without it skip
    // the test before a session is opened.
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    open();
    ASSERT_EQ(1, file("w.txt 4 " + TS + " 0"));
    std::fclose(s.in.recv_file.stream);
    // Swaps the partial's stream for one that can't store anything. The session record holds the
    // new stream from here on, so the test doesn't close it itself.
    s.in.recv_file.stream = std::fopen("/dev/full", "wb");
    ASSERT_NE(s.in.recv_file.stream, nullptr);
    // These 4 bytes complete the file, and stdio may hold so few in its buffer until a flush. The
    // error must still be noticed before an M_GOT is queued, since a confirmed file is one the
    // sender can let go.
    EXPECT_EQ(0, block("data"));
    EXPECT_EQ(1, test_log().count_prefix("write error: "));
    EXPECT_TRUE(taken().empty());
}

TEST_F(Recv, AnnouncementBeforeTheHandshakeIsRefused)
{
    open("temp-inbound " + (dir / "unsec").string() + "\n");
    // Takes back the settled state that open() set up, so the announcement meets a session still
    // waiting for the password. Both inbound directories are checked afterwards, because a refused
    // announcement may not leave even an empty partial.
    s.hs.security = 0;
    s.hs.stage = handshake_stage::password;
    EXPECT_EQ(0, file("early.txt 4 " + TS + " 0"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_ERR, "unexpected M_FILE before the handshake is "
                                                 "complete"}}));
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());
    EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir / "unsec"), std::vector<std::string>{});
}

// The blocks as the input pump hands them over, and the answer on the wire.
TEST_F(Recv, FileArrivesOverTheConnection)
{
    norvp_test::peer remote;
    ASSERT_NO_FATAL_FAILURE(open_connected(remote));
    const os_socket sock = conn;

    ASSERT_TRUE(remote.send_command(norvp_test::M_FILE, "w.txt 5 " + TS + " 0"));
    ASSERT_TRUE(remote.send_data("hel"));
    ASSERT_TRUE(remote.send_data("lo"));
    // One deadline covers both the receiving and the sending loop below, so a stuck connection
    // fails the test instead of hanging it.
    uint64_t end = os_monotonic_ms() + 5000;
    io_result rc = io_result::done;
    // Input that is already buffered is looked for before polling. The socket doesn't become
    // readable again for bytes that were read earlier, so polling alone could leave the last
    // blocks waiting until the deadline.
    while (s.in.recv_count == 0 && rc == io_result::done && os_monotonic_ms() < end)
        if (input_buffered(&s) || os_poll(sock, OS_POLL_READ, 50) > 0) rc = pull_input(&s, cfg);
    ASSERT_EQ(rc, io_result::done);
    ASSERT_EQ(s.in.recv_count, 1);
    EXPECT_EQ(read_file(dir / "in" / "w.txt"), "hello");

    // Both conditions are needed: a command may have left the queue while its bytes are still
    // waiting to be sent. When the socket takes no more, the loop waits until it is writable.
    while (!s.frame.cmd_queue.empty() || s.frame.out_pending > 0) {
        ASSERT_LT(os_monotonic_ms(), end);
        io_result prc = push_output(&s, cfg);
        ASSERT_NE(prc, io_result::failed);
        if (prc == io_result::would_block) os_poll(sock, OS_POLL_WRITE, 100);
    }
    norvp_test::peer_block b;
    ASSERT_EQ(remote.expect_command(norvp_test::M_GOT, b, 5000), norvp_test::peer_status::ok);
    EXPECT_EQ(b.text, "w.txt 5 " + TS);
}

// Blocks that come in one read are written together, but whenever the
// input pump returns, the partial holds every byte taken so far, and a
// command that breaks the file off finds them all on disk.
TEST_F(Recv, EveryInputStepLeavesWhatItTookOnDisk)
{
    norvp_test::peer remote;
    ASSERT_NO_FATAL_FAILURE(open_connected(remote));
    const os_socket sock = conn;

    ASSERT_TRUE(remote.send_command(norvp_test::M_FILE, "p.txt 100 " + TS + " 0"));
    std::string sent;
    // These blocks add up to 3 + 4 + 2 + 5 = 14 of the announced 100 bytes, so the file stays
    // unfinished however the reads split them.
    for (const char* d : {"abc", "defg", "hi", "jklmn"}) {
        ASSERT_TRUE(remote.send_data(d));
        sent += d;
    }
    uint64_t end = os_monotonic_ms() + 5000;
    io_result rc = io_result::done;
    fs::path dt;
    while (rc == io_result::done && os_monotonic_ms() < end) {
        if (!input_buffered(&s) && os_poll(sock, OS_POLL_READ, 50) <= 0) continue;
        rc = pull_input(&s, cfg);
        // Until the pump has handled the M_FILE command there is no open file and nothing to
        // compare.
        if (!s.in.recv_file.stream) continue;
        // Looked up once and kept, because the path is needed again after the session has moved on
        // to another file.
        if (dt.empty()) dt = partial_of("p.txt");
        ASSERT_FALSE(dt.empty());
        // The size on disk shows only bytes that have left the stdio buffer. Equality with
        // recv_pos therefore proves that the pump flushed what it had taken before it returned.
        ASSERT_EQ((int64_t)fs::file_size(dt), s.in.recv_pos);
        if (s.in.recv_pos == (int64_t)sent.size()) break;
    }
    ASSERT_EQ(rc, io_result::done);
    // Tells success from a loop that ran into its deadline with only part of the data received.
    ASSERT_EQ(s.in.recv_pos, (int64_t)sent.size());

    // Another file announced breaks this one off; the partial keeps it all.
    ASSERT_TRUE(remote.send_data("op"));
    ASSERT_TRUE(remote.send_command(norvp_test::M_FILE, "q.txt 1 " + TS + " 0"));
    sent += "op";
    // The new name in the session record shows that the second announcement was handled, and with
    // it the break of p.txt. The partial must then hold 14 + 2 = 16 bytes, including the block
    // sent just before the command.
    while (rc == io_result::done && s.in.recv_file.wire_name != "q.txt" && os_monotonic_ms() < end)
        if (input_buffered(&s) || os_poll(sock, OS_POLL_READ, 50) > 0) rc = pull_input(&s, cfg);
    ASSERT_EQ(rc, io_result::done);
    EXPECT_EQ(1, test_log().count_at(1, "receiving of p.txt interrupted"));
    EXPECT_EQ(read_file(dt), sent);
}

// -------------------------------------------------------------- skip rules

struct skip_case {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* label;
    const char* rules;
    int security;
    int known;
    const char* announce;     // name and size
    int answer;               // M_GOT, M_SKIP, or -1 for received
    const char* log;          // the skip line, when skipped
};

class RecvSkip : public Recv, public ::testing::WithParamInterface<skip_case> {};

TEST_P(RecvSkip, FirstMatchingRuleDecides)
{
    const skip_case& c = GetParam();
    open(c.rules);
    // These have to follow open(), which sets up a secure session with a known node and would
    // overwrite them.
    s.hs.security = c.security;
    s.hs.known_remote = c.known;
    std::string name_size = c.announce;
    ASSERT_EQ(1, file(name_size + " " + TS + " 0"));
    std::vector<cmd> q = taken();
    if (c.answer < 0) {
        // The text after << is evaluated only when the check fails, and then the queue has an
        // element, so q[0] is valid.
        EXPECT_TRUE(q.empty()) << q[0];
        EXPECT_NE(s.in.recv_file.stream, nullptr);
        EXPECT_EQ(0, test_log().count_prefix("skipping "));
    } else {
        EXPECT_EQ(q, (std::vector<cmd>{{c.answer, name_size + " " + TS}}));
        EXPECT_TRUE(s.in.recv_file.wire_name.empty());
        EXPECT_EQ(1, test_log().count_at(1, c.log));
        EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{});  // no partial made
    }
}

// Rule sizes count in units of 1024 bytes and a file of exactly that size is skipped, as the
// 1024-byte case shows. The first rule whose mask and conditions fit decides even if it spares the
// file: a.zip with 100 bytes matches "1 *.zip", is too small to be skipped, and "0 *" is not
// consulted. A "-" exempts, and a "!" answers M_GOT instead of M_SKIP.
INSTANTIATE_TEST_SUITE_P(
    Rules, RecvSkip,
    ::testing::Values(
        skip_case{"ExemptionBeforeCatchAll", "skip all - *.zip\nskip 0 *\n", SECURE, 1,
                  "a.zip 100", -1, nullptr},
        skip_case{"CatchAllAfterExemption", "skip all - *.zip\nskip 0 *\n", SECURE, 1,
                  "a.txt 100", M_SKIP, "skipping a.txt (non-destructive, 100 byte(s), mask *)"},
        skip_case{"RuleLargerThanFileDecidesAlone", "skip 1 *.zip\nskip 0 *\n", SECURE, 1,
                  "a.zip 100", -1, nullptr},
        skip_case{"SizeEqualToRuleSkips", "skip 1 *.zip\n", SECURE, 1, "a.zip 1024", M_SKIP,
                  "skipping a.zip (non-destructive, 1024 byte(s), mask *.zip)"},
        skip_case{"DestructiveAnswersGot", "skip !0 *.mp3\n", SECURE, 1, "song.mp3 5", M_GOT,
                  "skipping song.mp3 (destructive, 5 byte(s), mask *.mp3)"},
        skip_case{"MaskIgnoresCase", "skip 0 *.ZIP\n", SECURE, 1, "a.zip 5", M_SKIP,
                  "skipping a.zip (non-destructive, 5 byte(s), mask *.ZIP)"},
        skip_case{"UnsecureRuleSparesSecureSession", "skip unsecure 0 *\n", SECURE, 1, "a 5",
                  -1, nullptr},
        skip_case{"UnsecureRuleTakesNonSecureSession", "skip unsecure 0 *\n", NONSECURE, 1,
                  "a 5", M_SKIP, "skipping a (non-destructive, 5 byte(s), mask *)"},
        skip_case{"ListedRuleSparesUnknownRemote", "skip listed 0 *\n", SECURE, 0, "a 5", -1,
                  nullptr},
        skip_case{"UnlistedRuleTakesUnknownRemote", "skip unlisted !0 *\n", SECURE, 0, "a 5",
                  M_GOT, "skipping a (destructive, 5 byte(s), mask *)"}),
    [](const ::testing::TestParamInfo<skip_case>& i) { return std::string(i.param.label); });

// ------------------------------------------------------- offsets and resume

TEST_F(Recv, OffsetBeyondPartialIsAnsweredWithGetThenResumed)
{
    open();
    ASSERT_EQ(1, file("b.bin 200 " + TS + " 0"));
    ASSERT_EQ(1, block(std::string(60, 'x')));
    close_interrupted(&s, cfg);   // the session broke; the partial stays
    ASSERT_EQ(read_file(partial_of("b.bin")).size(), 60u);
    // Empties the queue, so the next comparison sees only the answer to the new announcement.
    taken();
    test_log().start();

    // The remote wants to go on at 100 while 60 bytes are on disk. Accepting would leave a hole of
    // 40 bytes, so the answer asks for the data from 60.
    ASSERT_EQ(1, file("b.bin 200 " + TS + " 100"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GET, "b.bin 200 " + TS + " 60"}}));
    EXPECT_EQ(1, test_log().count_at(2, "have 60 byte(s) of b.bin"));
    EXPECT_EQ(s.in.gets_pending, 1);
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());   // slot freed
    EXPECT_EQ(s.in.recv_file.stream, nullptr);

    // The offset now equals the size of the partial, which settles the request and reopens the
    // file without another answer. The remaining 140 bytes bring it to 200.
    ASSERT_EQ(1, file("b.bin 200 " + TS + " 60"));
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(s.in.gets_pending, 0);
    EXPECT_EQ(1, test_log().count_at(3, "receiving b.bin (200 byte(s), off 60)"));
    ASSERT_EQ(1, block(std::string(140, 'y')));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "b.bin 200 " + TS}}));
    EXPECT_EQ(read_file(dir / "in" / "b.bin"), std::string(60, 'x') + std::string(140, 'y'));
}

// A remote outside NR mode that offered a resume we cannot take and then
// starts the file from 0 has answered our M_GET: the batch can end.
TEST_F(Recv, ResumeRefusedDownToZeroSettlesTheRequest)
{
    open();
    // Nothing of this file is on disk, so 0 is the only offset that leaves no gap.
    ASSERT_EQ(1, file("e.bin 200 " + TS + " 100"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GET, "e.bin 200 " + TS + " 0"}}));
    EXPECT_EQ(s.in.gets_pending, 1);
    ASSERT_EQ(1, file("e.bin 200 " + TS + " 0"));
    EXPECT_EQ(s.in.gets_pending, 0);
}

TEST_F(Recv, OffsetRequestWithEmptyPartialAsksFromZero)
{
    open();
    // An offset of -1 asks the receiver to name the starting point. It is answered with an M_GET
    // even though no data is held, and it marks the remote as being in NR mode.
    ASSERT_EQ(1, file("c.txt 50 " + TS + " -1"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GET, "c.txt 50 " + TS + " 0"}}));
    EXPECT_EQ(1, test_log().count_at(6, "got offset request for c.txt"));
    EXPECT_EQ(1, test_log().count_at(3, "remote is in NR mode"));
    EXPECT_TRUE(s.hs.opt.remote_nr);
    EXPECT_EQ(s.in.gets_pending, 1);

    // The remote's answer at offset 0 settles the request.
    ASSERT_EQ(1, file("c.txt 50 " + TS + " 0"));
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(s.in.gets_pending, 0);

    // A later offset request is not a new mode change.
    ASSERT_EQ(1, file("d.txt 5 " + TS + " -1"));
    EXPECT_EQ(1, test_log().count("remote is in NR mode"));
}

TEST_F(Recv, OffsetRequestInNdModeLogsNoNrMode)
{
    open();
    // Set before the announcement: the -1 offset still turns remote_nr on, but with ND mode known
    // the change is not logged.
    s.hs.opt.remote_nd = true;
    ASSERT_EQ(1, file("c.txt 50 " + TS + " -1"));
    EXPECT_TRUE(s.hs.opt.remote_nr);
    EXPECT_EQ(0, test_log().count("remote is in NR mode"));
}

TEST_F(Recv, CompleteFileAnnouncedAtItsSizeWithoutGetKeepsCountAtZero)
{
    // A sender that re-offers a file we hold complete announces it at its
    // size by itself; no M_GET of ours is outstanding.
    open();
    ASSERT_EQ(1, file("k.txt 3 " + TS + " 0"));
    // Switched on between the announcement and the last block, so that the finished file is
    // confirmed but stays in the partial area instead of moving to the inbound.
    s.hs.opt.remote_nd = true;
    ASSERT_EQ(1, block("abc"));
    taken();
    // The session broke before the move; the next one starts afresh.
    s.in.pending_rename = file_info{};
    // Together with the cleared pending record this leaves a complete partial on disk that the
    // session no longer remembers. Had the record stayed, the next announcement would have stored
    // the file.
    s.hs.opt.remote_nd = false;
    // The offset equals both the size and the partial's length, so it is accepted without an
    // M_GET, and the count of pending requests must not drop below 0. The empty block then
    // completes the file: 3 + 0 = 3.
    ASSERT_EQ(1, file("k.txt 3 " + TS + " 3"));
    EXPECT_TRUE(taken().empty());
    EXPECT_EQ(s.in.gets_pending, 0);
    ASSERT_EQ(1, block(""));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "k.txt 3 " + TS}}));
    EXPECT_EQ(read_file(dir / "in" / "k.txt"), "abc");
}

// ------------------------------------------------------ interrupted files

struct interrupt_case {
    const char* name;
    // False for packets, whose partial is thrown away when the transfer breaks off. The test of
    // the extension ignores case, hence the two spellings in the table.
    bool partial_kept;
};

class RecvInterrupt : public Recv, public ::testing::WithParamInterface<interrupt_case> {};

TEST_P(RecvInterrupt, NewNameCutsOffTheFileBeingReceived)
{
    const interrupt_case& c = GetParam();
    std::string name = c.name;
    open();
    ASSERT_EQ(1, file(name + " 100 " + TS + " 0"));
    ASSERT_EQ(1, block(std::string(30, 'p')));
    // No block or command ends the first file; the new name alone breaks it off at 30 of 100
    // bytes. The new file must be open afterwards, and neither file gets an answer.
    ASSERT_EQ(1, file("other.txt 5 " + TS + " 0"));
    EXPECT_EQ(1, test_log().count_at(1, "receiving of " + name + " interrupted"));
    EXPECT_EQ(s.in.recv_file.wire_name, "other.txt");
    EXPECT_NE(s.in.recv_file.stream, nullptr);
    fs::path dt = partial_of(name);
    if (c.partial_kept) {
        ASSERT_FALSE(dt.empty());
        EXPECT_EQ(read_file(dt), std::string(30, 'p'));
    } else {
        EXPECT_TRUE(dt.empty());
        EXPECT_EQ(1, test_log().count_at(2, name + ": partial .pkt"));
        EXPECT_EQ(1, test_log().count_at(2, "rejecting " + name));
    }
    EXPECT_TRUE(taken().empty());
}

INSTANTIATE_TEST_SUITE_P(Files, RecvInterrupt,
                         ::testing::Values(interrupt_case{"0000abcd.pkt", false},
                                           interrupt_case{"0000ABCD.PKT", false},
                                           interrupt_case{"archive.zip", true}),
                         [](const ::testing::TestParamInfo<interrupt_case>& i) {
                             // Test names may not contain a dot, so it becomes an underscore. The
                             // two packet names still differ by their case and stay unique.
                             std::string n = i.param.name;
                             for (char& ch : n)
                                 if (ch == '.') ch = '_';
                             return n;
                         });

// The announcement alone creates the partial. With no bytes in it there is nothing to resume, so
// breaking off removes its files and leaves the inbound empty.
TEST_F(Recv, EmptyPartialIsRemovedWhenInterrupted)
{
    open();
    ASSERT_EQ(1, file("nothing.zip 100 " + TS + " 0"));
    close_interrupted(&s, cfg);
    EXPECT_EQ(1, test_log().count_at(4, "nothing.zip: empty partial"));
    EXPECT_EQ(entries(dir / "in"), std::vector<std::string>{});
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());
}

// ----------------------------------------------------------------- ND mode

TEST_F(Recv, NdModeConfirmsFirstAndStoresAtTheNextAnnouncement)
{
    open();
    s.hs.opt.remote_nd = true;
    // Stands for one outstanding claim on a request file. It is given back when files.req is
    // stored, not when it is confirmed.
    s.hs.freq_claims = 1;
    ASSERT_EQ(1, file("files.req 3 " + TS + " 0"));
    ASSERT_EQ(1, block("abc"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "files.req 3 " + TS}}));
    EXPECT_EQ(1, test_log().count_at(5, "File files.req complete received, waiting for renaming"));
    EXPECT_FALSE(fs::exists(dir / "in" / "files.req"));
    EXPECT_EQ(s.in.pending_rename.wire_name, "files.req");
    // Only stored files are counted, so the confirmed one doesn't show here until the next
    // announcement has moved it.
    EXPECT_EQ(s.in.recv_count, 0);

    ASSERT_EQ(1, file("next.txt 2 " + TS + " 0"));
    EXPECT_EQ(read_file(dir / "in" / "files.req"), "abc");
    EXPECT_TRUE(s.in.pending_rename.wire_name.empty());
    EXPECT_EQ(s.hs.freq_claims, 0);
    EXPECT_EQ(s.in.recv_count, 1);
    ASSERT_EQ(1, block("xy"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "next.txt 2 " + TS}}));
    EXPECT_FALSE(fs::exists(dir / "in" / "next.txt"));

    // The end of the batch stores the last one.
    char none[1] = "";
    // An empty argument is passed as a writable buffer with length 0. The end of the batch must
    // store next.txt, as no further announcement will come to do it.
    ASSERT_EQ(1, handle_M_EOB(&s, none, 0, cfg));
    EXPECT_EQ(read_file(dir / "in" / "next.txt"), "xy");
    EXPECT_EQ(s.in.recv_count, 2);
    EXPECT_TRUE(s.in.pending_rename.wire_name.empty());
}

// ------------------------------------------------------------ already have

TEST_F(Recv, FileAlreadyInInboundWithLowestTimeBitApartIsConfirmed)
{
    open();
    std::ofstream(dir / "in" / "have.txt") << "12345";
    ASSERT_EQ(1, os_set_file_time((dir / "in" / "have.txt").string().c_str(), T));
    // T is even, so T + 1 differs from it in the lowest bit alone: 1600000000 on disk against
    // 1600000001 announced. The file counts as the same, and the answer carries the announced
    // time, not the one on disk.
    std::string t1 = std::to_string(T + 1);
    ASSERT_EQ(1, file("have.txt 5 " + t1 + " 0"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, "have.txt 5 " + t1}}));
    EXPECT_EQ(1, test_log().count_at(2, "already have have.txt (" +
                                              (dir / "in" / "have.txt").string() +
                                              ", 5 byte(s))"));
    EXPECT_EQ(entries(dir / "in"), (std::vector<std::string>{"have.txt"}));
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());

    // Another size is another file.
    ASSERT_EQ(1, file("have.txt 6 " + t1 + " 0"));
    EXPECT_TRUE(taken().empty());
    EXPECT_NE(s.in.recv_file.stream, nullptr);
}

// --------------------------------------------------------------- refusals

TEST_F(Recv, PartialThatCannotBeOpenedSkipsThisAndEveryLaterFile)
{
    open("minfree 0\n");
    // A size no disk holds: refused for space, without any overflow.
    ASSERT_EQ(1, file("huge.iso 9223372036854775807 " + TS + " 0"));
    EXPECT_EQ(taken(),
              (std::vector<cmd>{{M_SKIP, "huge.iso 9223372036854775807 " + TS}}));
    EXPECT_EQ(1, test_log().count_prefix("no enough free space in "));
    EXPECT_EQ(1, test_log().count_at(2, "skipping huge.iso (non-destructive)"));
    EXPECT_TRUE(s.in.refuse_rest);
    EXPECT_TRUE(s.in.recv_file.wire_name.empty());

    // The session stays in this state after the first failure: while refuse_rest is set, even a
    // file of one byte is answered with M_SKIP, so the sender keeps it for another session.
    ASSERT_EQ(1, file("small.txt 1 " + TS + " 0"));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_SKIP, "small.txt 1 " + TS}}));
    EXPECT_EQ(1, test_log().count_at(2, "skipping small.txt (non-destructive)"));
}

struct bad_case {
    const char* label;
    const char* arg;
};

class RecvBadArgs : public Recv, public ::testing::WithParamInterface<bad_case> {};

TEST_P(RecvBadArgs, RefusedWithErrorAndNothingTouched)
{
    open();
    // A file half received must come out of this unharmed.
    ASSERT_EQ(1, file("keep.zip 100 " + TS + " 0"));
    ASSERT_EQ(1, block(std::string(40, 'k')));
    // Drops the "receiving keep.zip" line, which the check for new "receiving " lines below would
    // otherwise count.
    test_log().start();

    EXPECT_EQ(0, file(GetParam().arg));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_ERR, "M_FILE: cannot parse args"}}));
    EXPECT_EQ(s.in.gets_pending, 0);
    EXPECT_EQ(s.in.recv_file.wire_name, "keep.zip");
    EXPECT_EQ(0, test_log().count_prefix("receiving "));
    std::vector<std::string> in = entries(dir / "in");
    // A partial consists of two files, the .hr record and the .dt data. A third entry would mean
    // that the refused announcement had created something.
    EXPECT_EQ(in.size(), 2u);   // only the pair of keep.zip
    // Breaks the transfer off first, so its stream is closed and the 40 bytes can be read back
    // from disk.
    close_interrupted(&s, cfg);
    EXPECT_EQ(read_file(partial_of("keep.zip")), std::string(40, 'k'));
}

// In the last case the name, time and offset fit the file being received, at 40 bytes, and only
// the size is wrong. It must be refused before it is taken for a continuation of keep.zip or for
// its replacement.
INSTANTIATE_TEST_SUITE_P(
    Args, RecvBadArgs,
    ::testing::Values(bad_case{"TooFewWords", "x.txt 10 1600000000"},
                      bad_case{"NegativeSize", "x.txt -5 1600000000 0"},
                      bad_case{"SizeWithLetters", "x.txt 12x 1600000000 0"},
                      bad_case{"SizeWithPlus", "x.txt +5 1600000000 0"},
                      bad_case{"SizeBeyondRange", "x.txt 99999999999999999999 1600000000 0"},
                      bad_case{"NegativeTime", "x.txt 10 -1600000000 0"},
                      bad_case{"TimeNotANumber", "x.txt 10 yesterday 0"},
                      bad_case{"OffsetMinusTwo", "x.txt 10 1600000000 -2"},
                      bad_case{"OffsetNotANumber", "x.txt 10 1600000000 end"},
                      bad_case{"SameNameNegativeSize", "keep.zip -100 1600000000 40"}),
    [](const ::testing::TestParamInfo<bad_case>& i) { return std::string(i.param.label); });

// A name is held whole, as long as a block carries it with room for the
// numbers of every answer: the answers name the file exactly as announced
// (a cut name would be confirmed as a file the sender never had), and the
// inbound stores it under a shortened name. A longer one is refused.
TEST_F(Recv, LongNamesAreHeldWholeAndAnsweredAsAnnounced)
{
    open();
    const std::string tail = " 3 " + TS + " 0";
    // One name of 304 characters with an extension, and one of exactly the greatest length that is
    // held, without an extension.
    const std::vector<std::string> names = {std::string(300, 'n') + ".txt",
                                            std::string(WIRE_NAME_HELD_MAX, 'm')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_EQ(1, file(name + tail));
        EXPECT_TRUE(s.in.recv_file.wire_name == name);
        EXPECT_TRUE(taken().empty());
        ASSERT_EQ(1, block("abc"));
        const std::vector<cmd> got = taken();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].type, M_GOT);
        EXPECT_TRUE(got[0].text == name + " 3 " + TS) << got[0].text.size();
    }
    // Shortened to what the path limit leaves, the extension kept.
    const size_t room = std::min<size_t>(FILE_NAME_MAX, PATH_MAX_CHARS - (dir / "in").string().size() - 1);
    std::vector<std::string> stored;
    for (const auto& e : fs::directory_iterator(dir / "in"))
        if (e.is_regular_file()) stored.push_back(e.path().filename());
    std::sort(stored.begin(), stored.end());
    // The 'm' name sorts before the 'n' name. Four characters of the second go to ".txt", so both
    // stored names are exactly as long as the room allows.
    EXPECT_TRUE(stored == (std::vector<std::string>{std::string(room, 'm'),
                                                    std::string(room - 4, 'n') + ".txt"}));
    EXPECT_EQ(2, test_log().count_prefix("name of "));

    // Offered again, the file is known as already had and answered with
    // the name as announced.
    ASSERT_EQ(1, file(names[0] + tail));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, names[0] + " 3 " + TS}}));

    // One character more than can be held turns the same kind of announcement into a refusal.
    const std::string longer(WIRE_NAME_HELD_MAX + 1, 'x');
    EXPECT_EQ(0, file(longer + tail));
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_ERR, "M_FILE: cannot parse args"}}));
    EXPECT_EQ(1, test_log().count_prefix("M_FILE: bad name (M_FILE \"xxx"));
}

// A time the remote cannot have meant is refused like any malformed number:
// confirming a clamped time would make the sender keep and resend its file.
TEST_F(Recv, TimeBeyondRangeIsRefused)
{
    open();
    // Twenty digits exceed int64_t. The log line names the overflow and quotes the whole command,
    // while the remote gets only the general error.
    ASSERT_EQ(0, file("t.txt 1 99999999999999999999 0"));
    EXPECT_EQ(1, test_log().count_at(1, "File time parsing error: Out of range: number too big! "
                                          "(M_FILE \"t.txt 1 99999999999999999999 0\")"));
    EXPECT_EQ(s.in.recv_file.stream, nullptr);
    EXPECT_EQ(taken(), (std::vector<cmd>{{M_ERR, "M_FILE: cannot parse args"}}));
}

// Names that are no plain file name reach the inbound store as they came;
// it keeps every stored file inside the inbound directory.
TEST_F(Recv, OddNamesAreStoredInsideTheInbound)
{
    open();
    // The doubled backslash puts the escape itself into the argument, so \x2f travels as four
    // characters that stand for a slash, and \x2e for a dot.
    std::vector<std::string> names = {"\\x00", "..", "..\\x2fescape.txt", "\\x2e\\x2e\\x2e",
                                      "sub\\x2f..\\x2f..\\x2fx"};
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        // Each file is one byte longer than the one before, so the loop below can match stored
        // content to its announcement whatever name the file was given.
        std::string data(i + 1, 'o');
        std::string args = names[i] + " " + std::to_string(data.size()) + " " + TS;
        ASSERT_EQ(1, file(args + " 0"));
        ASSERT_NE(s.in.recv_file.stream, nullptr);
        ASSERT_EQ(1, block(data));
        EXPECT_EQ(taken(), (std::vector<cmd>{{M_GOT, args}}));
    }
    ASSERT_EQ(s.in.recv_count, (int)names.size());
    for (size_t i = 0; i < s.in.received_list.size(); i++) {
        fs::path p = s.in.received_list[i].path;
        EXPECT_EQ(p.parent_path(), dir / "in") << p;
        EXPECT_EQ(read_file(p), std::string(i + 1, 'o')) << p;
    }
    // A name that climbed out through ".." would land beside the inbound and raise this count.
    EXPECT_EQ(entries(dir).size(), 4u);   // in, unsec, outbound, norvd.conf
}

}  // namespace
