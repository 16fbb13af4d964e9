// Calling out, end to end: a second real daemon (2:5020/1) calls the test
// helper's daemon (2:5020/9999) or a scripted peer on loopback. Mail and
// files in both directions, polls from the command line and after a failed
// call, host-list fall-through, holds after failed tries, what is never
// called, the printq listing, the default mode and a clean stop.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"
#include "support/calling_node.h"
#include "support/temp_tree.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::log_line;
using norvd_test::refusing_port;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;

namespace {

// The same n and seed give the same bytes on every run, since the standard fixes the output of
// mt19937, so a failure can be reproduced. Keeping the low 8 bits of each draw lets NUL, CR and LF
// occur, which would expose a transfer that treats files as text. Each file gets its own seed so
// that mixed-up contents do not compare equal.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(gen() & 0xff);
    return s;
}

// Files directly in dir whose extension is ext (".pkt"), as contents.
std::vector<std::string> contents_with_ext(const std::string& dir, const std::string& ext)
{
    std::vector<std::string> v;
    // With the error_code form, a directory that cannot be opened gives no entries instead of an
    // exception, and the caller's comparison then fails. Directory order is unspecified, so
    // compare the result with at most one expected file, as the callers here do.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ext) v.push_back(read_file(e.path().string()));
    return v;
}

// The calling node 2:5020/1 (password "secret" at the helper's daemon).
using caller = norvd_test::calling_node;

// Base name of 2:5020/9999, the helper's daemon, in the caller's outbound.
const std::string TO_B = "139c270f";

std::string node_b(uint16_t port, const std::string& more = "")
{
    return "node 2:5020/9999 127.0.0.1:" + std::to_string(port) + more + " secret\n";
}

// Counts are from the side that logs the line, sent before received, so the two ends of one
// session show them swapped. dir carries its own trailing space. For example, "to ",
// "2:5020/9999@fidonet", "OK", 4, 1, 200330, 200 gives "done (to 2:5020/9999@fidonet, OK, S/R: 4/1
// (200330/200 bytes))".
std::string done_line(const char* dir, const char* who, const char* status, int sent,
                      int recv, size_t sent_bytes, size_t recv_bytes)
{
    char buf[200];
    std::snprintf(buf, sizeof buf, "done (%s%s, %s, S/R: %i/%i (%zu/%zu bytes))", dir, who,
                  status, sent, recv, sent_bytes, recv_bytes);
    return buf;
}

TEST(Calling, PollAndQuitExchangesEverythingBothWays)
{
    test_daemon b({"", {"-s"}});
    const std::string pkt_for_a = random_bytes(200, 1);
    // This packet is laid down before b starts, and b only serves (-s), so it can travel only on
    // the call that a makes.
    write_file(b.base_path(5020, 1) + ".out", pkt_for_a);
    ASSERT_TRUE(b.start());

    caller a;
    a.extra = node_b(b.port());
    const std::string crash = random_bytes(300, 2);
    const std::string data = random_bytes(200000, 3);
    const std::string keep = "kept after sending\n";
    const std::string req = "files.lst\r\n";
    write_file(a.out(TO_B + ".cut"), crash);
    write_file(a.dir() + "/files/data.bin", data);
    write_file(a.dir() + "/files/keep.txt", keep);
    // Two list entries that differ in the "^" prefix: data.bin must be deleted once it is sent,
    // keep.txt must not.
    write_file(a.out(TO_B + ".flo"),
               "^" + a.dir() + "/files/data.bin\n" + a.dir() + "/files/keep.txt\n");
    write_file(a.out(TO_B + ".req"), req);

    ASSERT_TRUE(a.start({"-p"}));
    // With -p the caller ends by itself once nothing is left to call, so after this its log and
    // outbound no longer change. b is still running and may log later, which is why its line is
    // waited for below.
    ASSERT_EQ(a.wait_exit(60000), 0) << a.dump();
    EXPECT_TRUE(a.has("the queue is empty, quitting..."));

    // 300 + 200000 + 19 + 11 = 200330 bytes in four files. The .flo only names files to send and
    // is not counted itself.
    const size_t sent = crash.size() + data.size() + keep.size() + req.size();
    EXPECT_EQ(a.count(done_line("to ", "2:5020/9999@fidonet", "OK", 4, 1, sent, pkt_for_a.size())), 1)
        << a.dump();
    EXPECT_TRUE(b.wait_for(done_line("from ", "2:5020/1@fidonet", "OK", 1, 4, pkt_for_a.size(), sent)))
        << b.log_text();

    // Everything arrived whole, in the secure inbounds.
    EXPECT_EQ(contents_with_ext(b.dir() + "/in", ".pkt"), std::vector<std::string>{crash});
    // Comparing with a one-element list also proves that the request arrived once and not as
    // several files.
    EXPECT_EQ(contents_with_ext(b.dir() + "/in", ".req"), std::vector<std::string>{req});
    EXPECT_EQ(read_file(b.dir() + "/in/data.bin"), data);
    EXPECT_EQ(read_file(b.dir() + "/in/keep.txt"), keep);
    EXPECT_EQ(contents_with_ext(a.dir() + "/in", ".pkt"), std::vector<std::string>{pkt_for_a});

    // And left the outbounds; only the file without a prefix stays put.
    for (const char* ext : {".cut", ".flo", ".req"}) EXPECT_FALSE(path_exists(a.out(TO_B + ext))) << ext;
    EXPECT_FALSE(path_exists(a.dir() + "/files/data.bin"));
    EXPECT_TRUE(path_exists(a.dir() + "/files/keep.txt"));
    EXPECT_FALSE(path_exists(b.base_path(5020, 1) + ".out"));
    EXPECT_TRUE(a.busy_flags().empty());
    EXPECT_TRUE(b.busy_flags().empty());
}

// The outbound starts empty, so the poll made by -P is the only reason for a call.
TEST(Calling, PollFromTheCommandLineIsCalled)
{
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    caller a;
    a.extra = node_b(b.port());
    ASSERT_TRUE(a.start({"-p", "-P", "2:5020/9999"}));
    ASSERT_EQ(a.wait_exit(30000), 0) << a.dump();
    EXPECT_TRUE(a.has("creating a poll for 2:5020/9999@fidonet (`i' flavour)"));
    EXPECT_TRUE(a.has("call to 2:5020/9999@fidonet"));
    EXPECT_TRUE(a.has("done (to 2:5020/9999@fidonet, OK, "));
    EXPECT_TRUE(b.wait_for("done (from 2:5020/1@fidonet, OK, "));
    // A poll of the `i' flavour lies in the outbound as .ilo. It has to be gone after the
    // successful session, or -p would still find something to call.
    EXPECT_FALSE(path_exists(a.out(TO_B + ".ilo")));
    EXPECT_TRUE(a.has("the queue is empty, quitting..."));
}

TEST(Calling, RefusingFirstHostFallsThroughToTheSecond)
{
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    refusing_port refusing;
    const uint16_t refused = refusing.port();
    caller a;
    // One refusal stays well below the limit of 5, so no hold can come between the two hosts.
    // FailedTriesHoldTheNode covers reaching the limit.
    a.extra = "try 5\n" + node_b(refused, ",127.0.0.1:" + std::to_string(b.port()));
    write_file(a.out(TO_B + ".cut"), random_bytes(100, 4));
    ASSERT_TRUE(a.start({"-p"}));
    ASSERT_EQ(a.wait_exit(30000), 0) << a.dump();

    std::vector<std::string> log = a.log();
    // Index of the first log line that starts with prefix, or -1 when there is none. Comparing two
    // indexes checks the order of events.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < log.size(); i++)
            if (log[i].compare(0, prefix.size(), prefix) == 0) return (int)i;
        return -1;
    };
    // Exactly one failure also makes the index of this line unambiguous for the order checks that
    // follow.
    EXPECT_EQ(a.count("unable to connect: "), 1) << a.dump();
    EXPECT_LT(at("trying 127.0.0.1:" + std::to_string(refused) + "..."), at("unable to connect: "));
    EXPECT_LT(at("unable to connect: "), at("trying 127.0.0.1:" + std::to_string(b.port()) + "..."));
    EXPECT_TRUE(a.has("done (to 2:5020/9999@fidonet, OK, S/R: 1/0 "));
    // The success after the counted failure resets the run of failures.
    std::string t = read_file(a.out(TO_B + ".try"));
    // substr(5) throws on a shorter string, so a missing or cut file must stop the test here.
    ASSERT_GE(t.size(), 5u);
    // The explicit length 4 is needed because the literal holds NULs and would otherwise end after
    // its first byte. Bytes 2 and 3 are the run of failures, back at zero although the first host
    // refused.
    EXPECT_EQ(t.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
    EXPECT_EQ(t.substr(5), "CONNECT/BND");
}

TEST(Calling, FailedTriesHoldTheNode)
{
    refusing_port refusing;
    const uint16_t refused = refusing.port();
    caller a;
    // Two failed tries are allowed before the node is held for 600 seconds. printq makes each scan
    // list the queue, which is how the test sees scans that call nobody.
    a.extra = "try 2\nhold 600\nprintq\n" + node_b(refused);
    write_file(a.out(TO_B + ".cut"), random_bytes(100, 5));
    // Run with -c and not -p, because the client has to go on scanning after the hold is set.
    ASSERT_TRUE(a.start({"-c"}));
    ASSERT_TRUE(a.wait_for("holding 2:5020/9999@fidonet (")) << a.dump();
    // Two more scans see the hold (the listing shows it) and call nobody.
    const std::string held = "$ c- 2:5020/9999@fidonet (hold until ";
    uint64_t deadline = os_monotonic_ms() + 20000;
    // Counts the held listings printed so far. It reads the console afresh on each call, so the
    // loop below sees new scans as they happen.
    auto listings = [&] {
        std::string c = a.console();
        int n = 0;
        for (size_t p = c.find(held); p != std::string::npos; p = c.find(held, p + 1)) n++;
        return n;
    };
    while (listings() < 2 && os_monotonic_ms() < deadline) os_sleep_ms(10); // poll interval
    EXPECT_GE(listings(), 2) << a.console();
    // Stopping comes before the counts, so that no later scan can add a call while they are
    // checked.
    EXPECT_EQ(a.stop(6), 0);
    // try 2 means two calls and no third, however many scans came after the hold.
    EXPECT_EQ(a.count("call to 2:5020/9999@fidonet"), 2) << a.dump();
    EXPECT_EQ(a.count("unable to connect: "), 2);
    EXPECT_TRUE(path_exists(a.out(TO_B + ".hld")));
    // The file holds the end of the hold in seconds as decimal text. A hold set at T ends at T +
    // 600, so asking for more than 500 seconds from now leaves the test up to 100 seconds to get
    // here.
    EXPECT_GT(std::stoll(read_file(a.out(TO_B + ".hld"))), (long long)os_time() + 500);
    EXPECT_TRUE(path_exists(a.out(TO_B + ".cut")));
    // The newline right after the address excludes the held listings: the node must also have been
    // listed before its hold.
    EXPECT_NE(a.console().find("$ c- 2:5020/9999@fidonet\n"), std::string::npos);
}

// file is the extension of the one file in the outbound, hosts the host field of the node line,
// and listing the exact queue line expected, with its newline.
struct never_case {
    const char* name;
    const char* file;
    const char* hosts;
    const char* listing;
};

TEST(Calling, NothingToCallEndsPollAndQuit)
{
    refusing_port refusing;
    const uint16_t refused = refusing.port();
    // Must outlive cases, which keep only the c_str() pointer.
    const std::string hosts = "127.0.0.1:" + std::to_string(refused);
    const never_case cases[] = {
        {"hold mail alone", ".hut", hosts.c_str(), "$ h- 2:5020/9999@fidonet\n"},
        {"host list -", ".cut", "-", "$ c- 2:5020/9999@fidonet\n"},
        {"request alone", ".req", hosts.c_str(), "$ -h 2:5020/9999@fidonet\n"},
    };
    for (const never_case& c : cases) {
        caller a;
        a.extra = std::string("printq\nnode 2:5020/9999 ") + c.hosts + " secret\n";
        write_file(a.out(TO_B + c.file), random_bytes(100, 6));
        ASSERT_TRUE(a.start({"-p"}));
        EXPECT_EQ(a.wait_exit(20000), 0) << c.name;
        EXPECT_TRUE(a.has("the queue is empty, quitting...")) << c.name << a.dump();
        // Two of the cases have a host that could be tried, so a wrong call would show up here.
        EXPECT_FALSE(a.has("call to")) << c.name;
        EXPECT_NE(a.console().find(c.listing), std::string::npos) << c.name << a.console();
        EXPECT_TRUE(path_exists(a.out(TO_B + c.file))) << c.name;
    }
}

TEST(Calling, FailedSessionRestoresThePollOfTheFlavourStarted)
{
    norvp_test::peer p;
    ASSERT_TRUE(p.listen());
    caller a;
    // No password on this node line, which goes with the "non-secure" answer the scripted peer
    // gives below.
    a.extra = "node 2:5020/9999 127.0.0.1:" + std::to_string(p.port()) + "\n";
    write_file(a.out(TO_B + ".cut"), random_bytes(100, 7));
    // Hold mail is queued beside the crash mail, so that the restored poll could take the wrong
    // flavour: it must be `c', which started the call.
    write_file(a.out(TO_B + ".hut"), random_bytes(100, 8));
    ASSERT_TRUE(a.start({"-c"}));

    ASSERT_TRUE(p.accept(20000));
    ASSERT_TRUE(p.send_greeting("2:5020/9999@fidonet"));
    ASSERT_EQ(p.collect_greeting(10000), norvp_test::peer_status::ok);
    norvp_test::peer_block blk;
    ASSERT_EQ(p.expect_command(norvp_test::M_PWD, blk, 10000), norvp_test::peer_status::ok);
    ASSERT_TRUE(p.send_command(norvp_test::M_OK, "non-secure"));
    EXPECT_EQ(p.expect_command(norvp_test::M_FILE, blk, 10000), norvp_test::peer_status::ok)
        << a.dump();
    // The line is cut once a file has been offered but before the peer has confirmed it, so the
    // mail must stay and the poll must come back as .clo.
    p.abort();

    EXPECT_TRUE(a.wait_for("restoring poll with `c' flavour")) << a.dump();
    EXPECT_TRUE(a.has("done (to 2:5020/9999@fidonet, failed, "));
    EXPECT_TRUE(path_exists(a.out(TO_B + ".clo")));
    EXPECT_TRUE(path_exists(a.out(TO_B + ".cut")));
    EXPECT_EQ(a.stop(6), 0);
}

TEST(Calling, DefaultModeAnswersAndCalls)
{
    // Declared before b because b's configuration needs the port of a.
    caller a;
    test_daemon b({"rescan-delay 1\nnode 2:5020/1 127.0.0.1:" + std::to_string(a.port()) + " secret", {}});
    ASSERT_TRUE(b.start());
    a.extra = node_b(b.port());
    ASSERT_TRUE(a.start_listening({}));

    // b calls a for mail that appears ...
    write_file(b.base_path(5020, 1) + ".out", random_bytes(100, 9));
    EXPECT_TRUE(a.wait_for("done (from 2:5020/9999@fidonet, OK, S/R: 0/1 ")) << a.dump();
    EXPECT_TRUE(b.wait_for("done (to 2:5020/1@fidonet, OK, S/R: 1/0 ")) << b.log_text();
    // ... and a calls b likewise.
    write_file(a.out(TO_B + ".cut"), random_bytes(100, 10));
    EXPECT_TRUE(a.wait_for("done (to 2:5020/9999@fidonet, OK, S/R: 1/0 ")) << a.dump();
    EXPECT_TRUE(b.wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1 ")) << b.log_text();

    EXPECT_EQ(a.stop(6), 0);
    EXPECT_EQ(b.stop(6), 0);
    EXPECT_TRUE(a.busy_flags().empty());
    EXPECT_TRUE(b.busy_flags().empty());
}

// The default mode runs the server and the client manager together, and a silent peer keeps the
// client's session waiting while the stop arrives.
TEST(Calling, SigtermStopsBothManagersDuringACall)
{
    norvp_test::peer p;
    ASSERT_TRUE(p.listen());
    caller a;
    a.extra = "node 2:5020/9999 127.0.0.1:" + std::to_string(p.port()) + " secret\n";
    ASSERT_TRUE(a.start_listening({}));
    write_file(a.out(TO_B + ".cut"), random_bytes(100, 11));
    // The peer takes the call and never says a word.
    ASSERT_TRUE(p.accept(20000));
    ASSERT_TRUE(a.wait_for("connected")) << a.dump();
    // Wait for the session itself, not just the connection, so that the stop really interrupts a
    // session in progress.
    ASSERT_TRUE(a.wait_for("session with 127.0.0.1 (127.0.0.1)"));

    // Well before the session's own 20 s time-out.
    EXPECT_EQ(a.stop(6, 10000), 0) << a.dump();
    EXPECT_TRUE(a.has("Interrupted by Shutdown"));
    EXPECT_TRUE(a.has("Closing socket # ")); // the server manager's
    // Together with the 10 s limit on the stop, this shows that the shutdown ended the session and
    // not its time-out.
    EXPECT_FALSE(a.has("timeout!"));
    EXPECT_TRUE(a.busy_flags().empty());
    EXPECT_FALSE(path_exists(a.pid_path()));
}

} // namespace
