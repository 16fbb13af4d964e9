// Whole sessions through run_session on a loopback connection, with the
// scripted peer playing the remote: handshake, end of batch on both sides,
// further batches, time-outs, refusal of a caller beyond maxservers, and
// the statistics line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "process/exit.h"
#include "protocol/driver.h"
#include "support/norvp_peer.h"
#include "support/session_thread.h"
#include "util/str.h"

namespace {

namespace fs = std::filesystem;
using norvp_test::peer;
using norvp_test::peer_block;
using norvp_test::peer_status;

// Runs a real session in its own thread over a loopback connection while the test body plays the
// remote step by step. SetUp writes and reads a small configuration, start() connects the two
// sides and launches the thread, and wait_done() waits for the event that marks its end. Only then
// do the tests check the captured log, since the summary line comes at the end of a session. The
// thread works on the fixture's run and cfg, so it must have ended before the fixture goes away.
class DriverTest : public ::testing::Test {
protected:
    temp_tree tree{"driver"};
    // Members are initialised in the order they are declared, so tree has to stay above dir, which
    // copies its path.
    fs::path dir = tree.path;
    config cfg;
    peer remote;
    // The session gets a pointer to cfg, not a copy, so a test that changes a setting has to do it
    // before start().
    session_run run{OS_BAD_SOCKET, nullptr, &cfg, nullptr};
    bool started = false;

    void SetUp() override
    {
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "outbound");
        std::ofstream(dir / "norvd.conf")
            << "domain fidonet " << (dir / "outbound").string() << " 2\n"
            << "address 2:5020/9999@fidonet\n"
            << "sysname \"driver test\"\n"
            << "timeout 5\n"
            << "inbound " << (dir / "in").string() << "\n";
        test_log().start();
        ASSERT_EQ(1, config_read_file(&cfg, (dir / "norvd.conf").string().c_str()));
        run.done = os_event_create();
    }

    void TearDown() override
    {
        if (started) {
            // A test that stops at a failed ASSERT leaves its session running. This wait lets the
            // thread finish before the log, the event and the configuration it uses are taken
            // down. The limit of 15 seconds is well above the 5-second time-out configured in
            // SetUp.
            EXPECT_EQ(1, os_event_wait(run.done, 15000)) << "session did not end";
        }
        test_log().stop();
        os_event_destroy(run.done);
    }

    // Connects the peer and starts our side of the session on the socket.
    void start(ftn_node* node, bool peer_listens)
    {
        os_socket ours;
        // Whoever plays the caller also opens the connection. In both branches one thread connects
        // first and accepts afterwards; this does not block for good, because the system completes
        // a connection to a listening socket before accept is called.
        if (peer_listens) {
            ASSERT_TRUE(remote.listen());
            ours = os_tcp_socket(OS_AF_INET);
            os_addr to = os_addr_from_ipv4(0x7f000001, remote.port());
            ASSERT_EQ(1, os_connect(ours, &to, 5));
            ASSERT_TRUE(remote.accept(5000));
        } else {
            os_socket l = os_tcp_socket(OS_AF_INET);
            // Port 0 lets the system pick a free port, which is read back below, so test runs side
            // by side do not collide.
            ASSERT_EQ(1, os_bind(l, "127.0.0.1", 0));
            ASSERT_EQ(1, os_listen(l, 1));
            os_addr at;
            ASSERT_EQ(1, os_getsockname(l, &at));
            ASSERT_TRUE(remote.connect(at.port));
            ours = os_accept(l, nullptr);
            // The listener is closed before the accepted socket is checked, so it does not leak
            // when accept fails.
            os_closesocket(l);
            ASSERT_NE(OS_BAD_SOCKET, ours);
        }
        // The socket and node must be in place before the thread is created, because the thread
        // reads them from run.
        run.sock = ours;
        run.node = node;
        ASSERT_GE(os_thread_create(session_thread, &run, 256 * 1024), 0);
        // Set only once the thread exists, so TearDown does not wait for a session that never
        // began.
        started = true;
    }

    // The session thread has ended.
    bool wait_done()
    {
        if (os_event_wait(run.done, 15000) != 1) return false;
        // Clearing the flag keeps TearDown from waiting again and lets a test start another
        // session on the same fixture. After a failed wait it stays set, so TearDown gives the
        // thread a second chance.
        started = false;
        return true;
    }

    // The remote's handshake as the calling side of an unprotected session.
    void handshake_as_caller(const char* ver)
    {
        ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
        ASSERT_TRUE(remote.send_greeting("2:5020/1@fidonet", "", ver));
        // The password "-" stands for no password, which is why the answer expected below is
        // "non-secure".
        ASSERT_TRUE(remote.send_command(norvp_test::M_PWD, "-"));
        peer_block b;
        ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_OK, b, 5000));
        EXPECT_EQ("non-secure", b.text);
    }
};

TEST_F(DriverTest, AnsweringSessionWithNothingToSendEndsAfterOneBatch)
{
    start(nullptr, false);
    handshake_as_caller("VER norvp_peer/1.0 norvp/1.1");
    peer_block b;
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, b, 5000));
    ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
    std::vector<peer_block> seen;
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000, &seen));
    // Blocks that arrive before the close are collected in seen; none may follow the end of the
    // batch.
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(wait_done());

    // The two messages are the M_EOB commands, one in each direction.
    EXPECT_EQ(1, test_log().count("there were 2 msgs in this batch"));
    EXPECT_EQ(1, test_log().count_at(2, "done (from 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"));
    EXPECT_EQ(1, test_log().count_at(4, "session closed, quitting..."));
    EXPECT_EQ(1, test_log().count("norvp deinit done..."));
    EXPECT_EQ(0, test_log().count("timeout!"));
}

TEST_F(DriverTest, CallingSessionWithNothingToSendEndsAfterOneBatch)
{
    ftn_addr a;
    ASSERT_EQ(1, addr_parse("2:5020/1@fidonet", &a, &cfg));
    // The node is added with "-" as its password. Passing the returned pointer to start() makes
    // this the calling side, and the summary then says "to" where an answered session says "from".
    ftn_node* node = node_add(&cfg, &a, "-", "-", '-', nullptr, nullptr, -1, -1, 0, -1, 0);
    ASSERT_NE(nullptr, node);
    start(node, true);

    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    EXPECT_NE(std::string::npos, remote.remote_adr.find("2:5020/9999@fidonet"));
    ASSERT_TRUE(remote.send_greeting("2:5020/1@fidonet"));
    peer_block b;
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_PWD, b, 5000));
    EXPECT_EQ("-", b.text);
    ASSERT_TRUE(remote.send_command(norvp_test::M_OK, "non-secure"));
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, b, 5000));
    ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count_at(2, "done (to 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"));
}

TEST_F(DriverTest, FurtherBatchOnlyWithNewerRemoteAndTraffic)
{
    struct {
        const char* ver;
        int our_eobs;
    } cases[] = {{"VER norvp_peer/1.0 norvp/1.1", 2}, {"VER norvp_peer/1.0 norvp/1.0", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ver);
        // Starting the log again in each round makes the counts below cover that round alone;
        // otherwise the second round would find the lines of the first as well.
        test_log().start();
        remote.close();
        start(nullptr, false);
        handshake_as_caller(c.ver);
        peer_block b;
        ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, b, 5000));
        // A third command in the batch: the batch had traffic.
        ASSERT_TRUE(remote.send_command(norvp_test::M_NUL, "NDL more to say"));
        ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
        // The extra M_NUL makes three messages, which counts as traffic. With a 1.1 remote this
        // leads to a second batch, and since that one holds just the two M_EOB commands, the
        // session ends after it. With a 1.0 remote the first batch is the last.
        if (c.our_eobs == 2) {
            ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, b, 5000));
            ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
        }
        std::vector<peer_block> seen;
        EXPECT_EQ(peer_status::closed, remote.wait_closed(10000, &seen));
        EXPECT_TRUE(seen.empty());
        ASSERT_TRUE(wait_done());
        EXPECT_EQ(1, test_log().count("there were 3 msgs in this batch"));
        EXPECT_EQ(c.our_eobs == 2 ? 1 : 0, test_log().count("there were 2 msgs in this batch"));
        EXPECT_EQ(1, test_log().count("done (from 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"));
    }
}

TEST_F(DriverTest, SecureSessionSwitchesToCipherAfterHandshake)
{
    ftn_addr a;
    ASSERT_EQ(1, addr_parse("2:5020/1@fidonet", &a, &cfg));
    // The node is only added to the configuration and not passed to start(): our side answers, so
    // it has to find the password through the address the remote presents.
    ASSERT_NE(nullptr, node_add(&cfg, &a, "-", "sec ret", '-', nullptr, nullptr, -1, -1, 0, -1, 0));
    start(nullptr, false);

    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    ASSERT_TRUE(remote.send_greeting("2:5020/1@fidonet", "NDA CRYPT"));
    std::string digest;
    ASSERT_TRUE(remote.cram_answer("sec ret", digest));
    ASSERT_TRUE(remote.send_command(norvp_test::M_PWD, digest));
    peer_block b;
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_OK, b, 5000));
    EXPECT_EQ("secure", b.text);
    EXPECT_TRUE(remote.remote_option("CRYPT"));
    // Everything after M_OK is ciphered in both directions.
    remote.start_cipher("sec ret", true);
    // The cipher of the peer must be running before this read, because our M_EOB already arrives
    // ciphered.
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, b, 5000));
    ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count("session in CRYPT mode"));
    // Shows the other direction: our side could decipher the M_EOB sent by the peer.
    EXPECT_EQ(1, test_log().count("rcvd msg EOB "));
    EXPECT_EQ(1, test_log().count("done (from 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"));
    // The password must not reach the log in any line, whatever the level.
    EXPECT_FALSE(test_log().contains("sec ret"));
}

TEST_F(DriverTest, SilentRemoteTimesOut)
{
    cfg.timeout = 1;
    // The session's clock starts before its greeting, so the time is taken
    // before the session starts: a loaded machine may hand us the greeting
    // late.
    uint64_t t0 = os_monotonic_ms();
    start(nullptr, false);
    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
    // The 50 ms are slack for clock rounding, so a close after 950 ms or more passes.
    EXPECT_GE(os_monotonic_ms() - t0 + 50, 1000u);  // not before the time-out
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count_at(1, "timeout!"));
    // The remote never sent an address, so the summary has "?" in its place.
    EXPECT_EQ(1, test_log().count_at(2, "done (?, failed, S/R: 0/0 (0/0 bytes))"));
}

TEST_F(DriverTest, CallerBeyondMaxserversGetsBusy)
{
    // With a limit of 0 the first caller is already one too many. It still gets our greeting
    // before M_BSY.
    cfg.maxservers = 0;
    start(nullptr, false);
    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    peer_block b;
    ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_BSY, b, 5000));
    EXPECT_EQ("Too many servers", b.text);
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count_at(1, "too many servers"));
    EXPECT_EQ(1, test_log().count("done (?, failed, S/R: 0/0 (0/0 bytes))"));
    EXPECT_EQ(0, test_log().count("timeout!"));
}

TEST_F(DriverTest, RemoteClosingDuringHandshakeFails)
{
    start(nullptr, false);
    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    ASSERT_TRUE(remote.send_greeting("2:5020/1@fidonet"));
    // The address was sent before the close, so the summary can name the remote even though the
    // handshake never finished.
    remote.close();
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count("recv: connection closed by foreign host"));
    EXPECT_EQ(1, test_log().count("done (from 2:5020/1@fidonet, failed, S/R: 0/0 (0/0 bytes))"));
}

TEST_F(DriverTest, CallingSideTimeoutChargesTheCalledNode)
{
    cfg.timeout = 1;
    cfg.tries = 5;
    ftn_addr a;
    ASSERT_EQ(1, addr_parse("2:5020/1@fidonet", &a, &cfg));
    ftn_node* node = node_add(&cfg, &a, "-", "-", '-', nullptr, nullptr, -1, -1, 0, -1, 0);
    start(node, true);
    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    // The peer reads our greeting but sends nothing, so the session runs into the one-second
    // limit.
    EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
    ASSERT_TRUE(wait_done());

    EXPECT_EQ(1, test_log().count_at(1, "timeout!"));
    EXPECT_EQ(1, test_log().count("done (to 2:5020/1@fidonet, failed, S/R: 0/0 (0/0 bytes))"));
    char base[PATH_BUF];
    addr_outbound_base(base, &a, &cfg);
    std::ifstream in(std::string(base) + ".try", std::ios::binary);
    std::string rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The .try file holds five bytes of header and then the reason without a final zero:
    // "Timeout!" has 8 characters, which makes 13 bytes.
    ASSERT_EQ(5u + 8u, rec.size());
    EXPECT_EQ(1, (unsigned char)rec[2]);  // one failure in a row
    EXPECT_EQ("Timeout!", rec.substr(5));
}

// A session stopped by the process exit ends without complaints and
// without charging the called node.
TEST_F(DriverTest, SocketErrorWhileExitingIsQuiet)
{
    cfg.tries = 5;
    ftn_addr a;
    ASSERT_EQ(1, addr_parse("2:5020/1@fidonet", &a, &cfg));
    ftn_node* node = node_add(&cfg, &a, "-", "-", '-', nullptr, nullptr, -1, -1, 0, -1, 0);
    start(node, true);
    ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
    // The flag has to be set before the connection is aborted, so that the session already sees it
    // when the socket error arrives.
    exiting = true;
    remote.abort();
    bool done = wait_done();
    // Reset before the ASSERT, because a failure there returns at once and would leave the global
    // set for the tests that follow.
    exiting = false;
    ASSERT_TRUE(done);

    EXPECT_EQ(0, test_log().count_prefix("recv: "));
    EXPECT_EQ(0, test_log().count_prefix("send: "));
    EXPECT_EQ(1, test_log().count("done (to 2:5020/1@fidonet, failed, S/R: 0/0 (0/0 bytes))"));
    char base[PATH_BUF];
    addr_outbound_base(base, &a, &cfg);
    EXPECT_FALSE(fs::exists(std::string(base) + ".try"));
}

// Request files sent in a session (kind 's') are removed only when it
// succeeded; everything else on the kill list goes either way.
TEST_F(DriverTest, KillListKeepsSentRequestsOfFailedSession)
{
    for (bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "success" : "failure");
        session_state s;
        for (const char* name : {"sent.req", "answer.txt"}) {
            std::ofstream(dir / name) << "x";
            kill_entry k{};
            str_copy_n(k.path, (dir / name).string().c_str(), sizeof k.path);
            // The kind follows from the first letter of the name: "sent.req" gets 's' and
            // "answer.txt" gets 0.
            k.kind = name[0] == 's' ? 's' : 0;
            s.kill_list.push_back(k);
        }
        process_kill_list(&s, ok);
        // The request file must exist exactly when the session failed, hence the negated flag.
        EXPECT_EQ(!ok, fs::exists(dir / "sent.req"));
        EXPECT_FALSE(fs::exists(dir / "answer.txt"));
        // Removes the file kept by the failure round; where it is already gone, the call does
        // nothing.
        fs::remove(dir / "sent.req");
    }
}

} // namespace
