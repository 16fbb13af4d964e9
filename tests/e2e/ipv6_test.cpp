// Both address families, end to end on ::1 and 127.0.0.1: a daemon without
// bindaddr answers callers of both, one bound to ::1 answers there alone,
// calls go to bracketed IPv6 literals and to names that resolve to both
// families (in the resolver's order, through the tests' preloaded
// resolver), through a real tinyproxy and danted listening on ::1, and the
// texts an IPv6 caller leaves in the log, the SRIF file and `*H`.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/sys.h"
#include "support/calling_node.h"
#include "support/daemon.h"
#include "support/proxy_servers.h"
#include "support/transfer_peer.h"

using norvd_test::CALLED_BASE;
using norvd_test::calling_node;
using norvd_test::can_connect;
using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;

namespace {

const std::string SCRIPTS = std::string(NORVD_SOURCE_DIR) + "/tests/e2e/scripts";

std::string port_text(uint16_t p) { return std::to_string(p); }
std::string v6(uint16_t port) { return "[::1]:" + port_text(port); }
std::string v4(uint16_t port) { return "127.0.0.1:" + port_text(port); }

// Whether this machine can listen and call on ::1 at all.
bool have_ipv6_loopback()
{
    os_socket s = os_tcp_socket(OS_AF_INET6);
    if (s == OS_BAD_SOCKET) return false;
    bool ok = os_bind(s, "::1", 0) == 1;
    os_closesocket(s);
    return ok;
}

class IPv6 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    }
    void TearDown() override
    {
        if (HasFailure() && b) std::printf("--- called daemon log ---\n%s", b->log_text().c_str());
    }
    // The called node, 2:5020/9999, answering only (-s).
    void answer(const std::string& bindaddr, const std::string& extra = "")
    {
        b = std::make_unique<test_daemon>(daemon_setup{extra, {"-s"}, bindaddr});
        ASSERT_TRUE(b->start()) << b->console();
    }
    // One crash packet from 2:5020/1 in poll-and-quit mode, to the hosts.
    void deliver(calling_node& a, const std::string& hosts, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::string pkt(200, '\0');
        for (char& c : pkt) c = (char)(gen() & 0xff);
        write_file(a.out(std::string(CALLED_BASE) + ".cut"), pkt);
        a.extra += "node 2:5020/9999 " + hosts + " secret\n";
        b->rebase();
        ASSERT_TRUE(a.start({"-p"}));
        ASSERT_EQ(a.wait_exit(60000), 0) << a.dump();
        EXPECT_TRUE(a.has("done (to 2:5020/9999@fidonet, OK, S/R: 1/0 ")) << a.dump();
        EXPECT_FALSE(path_exists(a.out(std::string(CALLED_BASE) + ".cut"))) << a.dump();
        ASSERT_TRUE(b->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1 ")) << b->log_text();
    }
    std::unique_ptr<test_daemon> b;
};

TEST_F(IPv6, WithoutBindaddrBothFamiliesAreAnswered)
{
    // The caller's address is checked against its host list (-ip): an IPv4
    // caller of the dual-stack socket is matched in its IPv4 form.
    answer("", "node 2:5020/1 127.0.0.1,[::1] secret -ip\n");
    EXPECT_TRUE(can_connect(b->port(), "::1"));
    EXPECT_TRUE(can_connect(b->port(), "127.0.0.1"));
    struct {
        std::string host, seen;
    } cases[] = {{v6(b->port()), "::1"}, {v4(b->port()), "127.0.0.1"}};
    unsigned seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        calling_node a;
        deliver(a, c.host, seed++);
        EXPECT_TRUE(b->has("incoming from " + c.seen + " (" + c.seen + ")")) << b->log_text();
        EXPECT_TRUE(b->has("session with " + c.seen + " (" + c.seen + ")"));
        EXPECT_FALSE(b->has("addr: 2:5020/1@fidonet (not from allowed remote address)"));
        EXPECT_EQ(b->log_text().find("::ffff:"), std::string::npos);
        EXPECT_TRUE(a.has("trying " + c.host + "...")) << a.dump();
        EXPECT_TRUE(a.has("session with " + c.seen + " (" + c.seen + ")")) << a.dump();
    }
}

TEST_F(IPv6, BindaddrIPv6AnswersThereAlone)
{
    for (const char* bindaddr : {"::1", "[::1]"}) {
        SCOPED_TRACE(bindaddr);
        answer(bindaddr);
        EXPECT_TRUE(can_connect(b->port(), "::1"));
        EXPECT_FALSE(can_connect(b->port(), "127.0.0.1"));
        calling_node a;
        deliver(a, v6(b->port()), 3);
        EXPECT_TRUE(b->has("incoming from ::1 (::1)")) << b->log_text();
        // The caller binds its own calls to 127.0.0.1; a call to an IPv6
        // address goes out from an IPv6 one.
        EXPECT_FALSE(a.has("bind: ")) << a.dump();
        EXPECT_EQ(b->stop(6), 0) << b->console();
    }
}

// A name with both families: the resolver's order is the order of the
// attempts, and each refused address is one counted failure.
TEST_F(IPv6, HostNamesWithBothFamiliesAreTriedInTheResolversOrder)
{
    struct order_case {
        const char* name;
        const char* bindaddr;    // where the called node answers
        const char* addresses;   // as the resolver gives them
        std::vector<std::string> tried;
        int refused;
    } cases[] = {
        {"six-first.test", "::1", "::1 127.0.0.1", {"[::1]"}, 0},
        {"four-first.test", "::1", "127.0.0.1 ::1", {"127.0.0.1", "[::1]"}, 1},
        {"dead-six-first.test", "127.0.0.1", "::1 127.0.0.1", {"[::1]", "127.0.0.1"}, 1},
    };
    unsigned seed = 10;
    for (const order_case& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.bindaddr);
        calling_node a;
        write_file(a.dir() + "/hosts", std::string(c.name) + " " + c.addresses + "\n");
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        a.env = {std::string("LD_PRELOAD=") + NORVD_TEST_HOSTS_LIB, "NORVD_TEST_HOSTS=" + a.dir() + "/hosts",
                 // The preloaded library comes before the sanitizers' run-time.
                 "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
        a.extra = "try 5\n";
        deliver(a, std::string(c.name) + ":" + port_text(b->port()), seed++);
        EXPECT_TRUE(a.has("resolving `" + std::string(c.name) + "'...")) << a.dump();
        std::vector<std::string> tried;
        for (const std::string& line : a.log())
            if (line.rfind("trying ", 0) == 0) tried.push_back(line);
        std::vector<std::string> expected;
        for (const std::string& t : c.tried) expected.push_back("trying " + t + ":" + port_text(b->port()) + "...");
        EXPECT_EQ(tried, expected) << a.dump();
        EXPECT_EQ(a.count("unable to connect: "), c.refused) << a.dump();
        EXPECT_EQ(b->stop(6), 0) << b->console();
    }
}

// The texts of an IPv6 caller where commands see it: `*H` and the SRIF
// file's CallerID line.
TEST_F(IPv6, CommandsAndRequestProcessorsSeeTheIPv6Caller)
{
    answer("::1", "exec \"/bin/sh " + SCRIPTS + "/record.sh host.log *H\" *.pkt\n"
                  "exec \"/bin/sh " + SCRIPTS + "/freq.sh *S files\" *.req\n");
    std::filesystem::create_directories(b->dir() + "/files");
    write_file(b->dir() + "/files/f.txt", "requested");
    xfer_test::remote r;
    r.p.connect_addr = "::1";
    ASSERT_TRUE(r.login(*b));
    ASSERT_TRUE(r.p.send_file("00000001.pkt", "packet", 1700000000));
    norvp_test::peer_block got;
    ASSERT_EQ(r.next_answer(got), norvp_test::peer_status::ok);
    ASSERT_TRUE(r.p.send_file("0000abcd.req", "f.txt\r\n", 1700000000));
    ASSERT_EQ(r.next_answer(got), norvp_test::peer_status::ok);
    EXPECT_EQ(r.finish(), norvp_test::peer_status::closed);
    ASSERT_TRUE(b->wait_for("done (from 2:5020/1@fidonet, OK"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].content, "requested");
    EXPECT_TRUE(b->has("incoming from ::1 (::1)"));
    EXPECT_EQ(read_file(b->dir() + "/host.log"), "[::1]\n");
    EXPECT_NE(read_file(b->dir() + "/srif.seen").find("\nCallerID ::1\n"), std::string::npos)
        << read_file(b->dir() + "/srif.seen");
}

// Proxies on ::1 calling an IPv6 target: HTTP CONNECT names [::1]:port,
// SOCKS5 asks for the address (type 4); SOCKS4 cannot, says so and goes on
// with the next item, an IPv4 one.
TEST_F(IPv6, ProxiedCallsToAnIPv6Target)
{
    proxy_test::tinyproxy_server t;
    t.listen = "::1";
    ASSERT_TRUE(t.start()) << t.why();
    proxy_test::danted_server d;
    d.listen = "::1";
    ASSERT_TRUE(d.start("none")) << d.why();
    answer("");

    {
        SCOPED_TRACE("http");
        calling_node a;
        a.extra = "proxy " + v6(t.port()) + "\n";
        deliver(a, v6(b->port()), 20);
        EXPECT_TRUE(a.has("trying " + v6(b->port()) + " via proxy " + v6(t.port()) + "...")) << a.dump();
        EXPECT_TRUE(a.has("connected to proxy " + v6(t.port())));
        EXPECT_TRUE(a.has("session with " + v6(b->port()) + " (::1)")) << a.dump();
        EXPECT_NE(t.log_text().find("CONNECT " + v6(b->port()) + " HTTP/1.0"), std::string::npos)
            << t.log_text();
        EXPECT_TRUE(b->has("incoming from ::1 (::1)"));
    }
    {
        SCOPED_TRACE("socks5");
        calling_node a;
        a.extra = "socks " + v6(d.port()) + "/\n";
        deliver(a, v6(b->port()), 21);
        EXPECT_TRUE(a.has("connected to socks5 " + v6(d.port()))) << a.dump();
        EXPECT_TRUE(a.has("session with ::1 (::1)")) << a.dump();
        EXPECT_NE(d.log_text().find("::1." + port_text(b->port())), std::string::npos) << d.log_text();
    }
    {
        SCOPED_TRACE("socks4");
        calling_node a;
        a.extra = "try 5\nsocks " + v6(d.port()) + "\n";
        deliver(a, v6(b->port()) + "," + v4(b->port()), 22);
        EXPECT_EQ(a.count("socks4: IPv6 target ::1 "), 1) << a.dump();
        EXPECT_TRUE(a.has("connected to socks4 " + v6(d.port())));
        EXPECT_TRUE(a.has("trying " + v4(b->port()) + "..."));
        EXPECT_TRUE(a.has("session with 127.0.0.1 (::1)")) << a.dump();
    }
}

} // namespace
