// Calls through proxies, end to end: a real calling norvd (2:5020/1) and a
// real answering one (2:5020/9999) on loopback, with a real tinyproxy and
// a real danted between them: HTTP CONNECT with and without credentials,
// SOCKS4, SOCKS5 with and without credentials, HTTP chained to SOCKS5, and
// what each of them refuses. A scripted proxy plays only what a real one
// will not do: fall silent, cut a reply short, name itself in a reply.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/sys.h"
#include "support/calling_node.h"
#include "support/daemon.h"
#include "support/proxy_servers.h"
#include "support/scripted_proxy.h"

using namespace std::string_literals;
using norvd_test::CALLED_BASE;
using norvd_test::calling_node;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;
using proxy_test::danted_server;
using proxy_test::system_user;
using proxy_test::tinyproxy_server;

namespace {

const std::string PASSWORD = "Pw.3-x_9q";

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = (char)(gen() & 0xff);
    return s;
}

std::string port_text(uint16_t p) { return std::to_string(p); }

// The helper's daemon in the caller's node list, at each of the hosts.
std::string node_line(const std::vector<std::string>& hosts)
{
    std::string list;
    for (const std::string& h : hosts) list += (list.empty() ? "" : ",") + h;
    return "node 2:5020/9999 " + list + " secret\n";
}

std::string at(uint16_t port) { return "127.0.0.1:" + port_text(port); }

// Received packets in an inbound directory, as contents.
std::vector<std::string> packets(const std::string& dir)
{
    std::vector<std::string> v;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".pkt") v.push_back(read_file(e.path().string()));
    return v;
}

// Failed attempts in a row in the caller's try file for the called node.
int failures(const calling_node& a)
{
    std::string t = read_file(a.out(std::string(CALLED_BASE) + ".try"));
    return t.size() >= 4 ? (unsigned char)t[2] | (unsigned char)t[3] << 8 : 0;
}

// The caller sends one crash packet in poll-and-quit mode through the
// configured proxy lines; the session must end OK on both sides.
void expect_delivered(calling_node& a, test_daemon& b, unsigned seed)
{
    const std::string pkt = random_bytes(300, seed);
    write_file(a.out(std::string(CALLED_BASE) + ".cut"), pkt);
    ASSERT_TRUE(a.start({"-p"}));
    ASSERT_EQ(a.wait_exit(60000), 0) << a.dump();
    EXPECT_TRUE(a.has("done (to 2:5020/9999@fidonet, OK, S/R: 1/0 ")) << a.dump();
    EXPECT_TRUE(b.wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1 ")) << b.log_text();
    EXPECT_EQ(packets(b.dir() + "/in"), std::vector<std::string>{pkt});
    EXPECT_FALSE(path_exists(a.out(std::string(CALLED_BASE) + ".cut")));
}

TEST(Proxy, HttpProxy)
{
    tinyproxy_server t;
    ASSERT_TRUE(t.start()) << t.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "proxy " + at(t.port()) + "\n" + node_line({at(b.port())});
    expect_delivered(a, b, 1);
    EXPECT_TRUE(a.has("trying 127.0.0.1:" + port_text(b.port()) + " via proxy " + at(t.port()) +
                      "..."))
        << a.dump();
    EXPECT_TRUE(a.has("connected to proxy " + at(t.port())));
    // With an HTTP proxy alone the session is told the port as well.
    EXPECT_TRUE(a.has("session with " + at(b.port()) + " (")) << a.dump();
    EXPECT_NE(t.log_text().find("CONNECT " + at(b.port()) + " HTTP/1.0"), std::string::npos)
        << t.log_text();
    EXPECT_NE(t.log_text().find("Established connection to host \"127.0.0.1\""), std::string::npos);
}

TEST(Proxy, HttpProxyWithCredentialsKeepsThemOutOfLogAndDump)
{
    tinyproxy_server t;
    ASSERT_TRUE(t.start("norvd", PASSWORD)) << t.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "loglevel 10\ndebugcfg\nproxy " + at(t.port()) + "/norvd/" + PASSWORD + "\n" +
              node_line({at(b.port())});
    expect_delivered(a, b, 2);
    EXPECT_TRUE(a.has("sent proxy sockfd ")) << a.dump();
    EXPECT_NE(t.log_text().find("CONNECT " + at(b.port()) + " HTTP/1.0"), std::string::npos);
    EXPECT_NE(a.stdout_text().find("proxy                    \"" + at(t.port()) + "/********\""),
              std::string::npos)
        << a.stdout_text();
    for (const std::string& secret : {PASSWORD, std::string("bm9ydmQ6")}) {  // "norvd:" in Base64
        EXPECT_EQ(a.dump().find(secret), std::string::npos) << secret;
        EXPECT_EQ(a.stdout_text().find(secret), std::string::npos) << secret;
        EXPECT_EQ(read_file(a.dir() + "/stderr").find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(a.stdout_text().find("norvd/"), std::string::npos);
}

TEST(Proxy, Socks4)
{
    danted_server d;
    ASSERT_TRUE(d.start("none")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "socks " + at(d.port()) + "\n" + node_line({at(b.port())});
    expect_delivered(a, b, 3);
    EXPECT_TRUE(a.has("trying 127.0.0.1:" + port_text(b.port()) + " via socks " + at(d.port()) +
                      "..."))
        << a.dump();
    EXPECT_TRUE(a.has("connected to socks4 " + at(d.port())));
    // The target is resolved here for version 4 and asked for by address.
    EXPECT_TRUE(a.has("trying " + at(b.port()) + "..."));
    EXPECT_TRUE(a.has("session with 127.0.0.1 ("));
    EXPECT_NE(d.log_text().find("127.0.0.1." + port_text(b.port())), std::string::npos)
        << d.log_text();
}

TEST(Proxy, Socks5SendsTheNameUnresolved)
{
    danted_server d;
    ASSERT_TRUE(d.start("none")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "socks " + at(d.port()) + "/\n" + node_line({"localhost:" + port_text(b.port())});
    expect_delivered(a, b, 4);
    EXPECT_TRUE(a.has("connected to socks5 " + at(d.port()))) << a.dump();
    EXPECT_TRUE(a.has("Socks5, Auth=0"));
    EXPECT_FALSE(a.has("resolving `localhost'")) << a.dump();
    EXPECT_TRUE(a.has("session with localhost ("));
    EXPECT_NE(d.log_text().find("127.0.0.1." + port_text(b.port())), std::string::npos)
        << d.log_text();
}

TEST(Proxy, Socks5WithUserAndPassword)
{
    system_user u("norvdpx" + std::to_string(os_getpid()), PASSWORD);
    ASSERT_TRUE(u.ok()) << u.why();
    danted_server d;
    ASSERT_TRUE(d.start("username")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    const std::string user = "norvdpx" + std::to_string(os_getpid());
    a.extra = "loglevel 10\ndebugcfg\nsocks " + at(d.port()) + "/" + user + "/" + PASSWORD + "\n" +
              node_line({at(b.port())});
    expect_delivered(a, b, 5);
    EXPECT_TRUE(a.has("Socks5, Auth=2")) << a.dump();
    EXPECT_NE(d.log_text().find("127.0.0.1." + port_text(b.port())), std::string::npos)
        << d.log_text();
    EXPECT_NE(a.stdout_text().find("socks                    \"" + at(d.port()) + "/********\""),
              std::string::npos);
    for (const std::string& secret : {PASSWORD, user}) {
        EXPECT_EQ(a.dump().find(secret), std::string::npos) << secret;
        EXPECT_EQ(a.stdout_text().find(secret), std::string::npos) << secret;
    }
}

TEST(Proxy, HttpProxyChainedToSocks5)
{
    tinyproxy_server t;
    ASSERT_TRUE(t.start()) << t.why();
    danted_server d;
    ASSERT_TRUE(d.start("none")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "proxy " + at(t.port()) + "\nsocks " + at(d.port()) + "/\n" +
              node_line({at(b.port())});
    expect_delivered(a, b, 6);
    EXPECT_TRUE(a.has("trying 127.0.0.1:" + port_text(b.port()) + " via proxy " + at(t.port()) +
                      "..."))
        << a.dump();
    EXPECT_TRUE(a.has("connected to proxy " + at(t.port())));
    EXPECT_TRUE(a.has("connected to socks5 " + at(d.port())));
    EXPECT_TRUE(a.has("session with 127.0.0.1 ("));
    // The HTTP proxy reached the SOCKS server, which reached the node.
    EXPECT_NE(t.log_text().find("CONNECT " + at(d.port()) + " HTTP/1.0"), std::string::npos)
        << t.log_text();
    EXPECT_NE(d.log_text().find("127.0.0.1." + port_text(b.port())), std::string::npos)
        << d.log_text();
}

// A refusal on every item of a two-item host list: two failed tries, the
// node held, the packet kept, no session at the called node.
void expect_refused_twice(calling_node& a, test_daemon& b, const std::string& line)
{
    write_file(a.out(std::string(CALLED_BASE) + ".cut"), random_bytes(100, 7));
    a.extra = "try 2\nhold 600\n" + a.extra + node_line({at(b.port()), at(b.port())});
    ASSERT_TRUE(a.start({"-p"}));
    // The mail is still waiting: the run says so with 2.
    ASSERT_EQ(a.wait_exit(60000), 2) << a.dump();
    EXPECT_EQ(a.count(line), 2) << a.dump();
    // The second failure reached `try`: the node is held and a new run of
    // failures begins; the try file keeps the refusal's socket error.
    EXPECT_TRUE(a.has("holding 2:5020/9999@fidonet (")) << a.dump();
    EXPECT_EQ(failures(a), 0);
    EXPECT_NE(read_file(a.out(std::string(CALLED_BASE) + ".try")).find("Permission denied"),
              std::string::npos);
    EXPECT_TRUE(path_exists(a.out(std::string(CALLED_BASE) + ".hld")));
    EXPECT_TRUE(path_exists(a.out(std::string(CALLED_BASE) + ".cut")));
    EXPECT_FALSE(a.has("session with"));
    EXPECT_FALSE(b.has("done ("));
    EXPECT_EQ(a.dump().find(PASSWORD), std::string::npos);
    EXPECT_EQ(read_file(a.out(std::string(CALLED_BASE) + ".try")).find(PASSWORD), std::string::npos);
}

TEST(Proxy, WrongPasswordAtTheHttpProxy)
{
    tinyproxy_server t;
    ASSERT_TRUE(t.start("norvd", PASSWORD)) << t.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "proxy " + at(t.port()) + "/norvd/not" + PASSWORD + "\n";
    expect_refused_twice(a, b, "Connection rejected by proxy (HTTP/1.0 401 Unauthorized)");
}

TEST(Proxy, MissingCredentialsAtTheHttpProxy)
{
    tinyproxy_server t;
    ASSERT_TRUE(t.start("norvd", PASSWORD)) << t.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "proxy " + at(t.port()) + "\n";
    expect_refused_twice(a, b,
                         "Connection rejected by proxy (HTTP/1.0 407 Proxy Authentication Required)");
}

TEST(Proxy, WrongPasswordAtTheSocks5Server)
{
    const std::string user = "norvdpy" + std::to_string(os_getpid());
    system_user u(user, PASSWORD);
    ASSERT_TRUE(u.ok()) << u.why();
    danted_server d;
    ASSERT_TRUE(d.start("username")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "socks " + at(d.port()) + "/" + user + "/x" + PASSWORD + "\n";
    expect_refused_twice(a, b, "Authentication failed (socks5 returns 0101)");
}

TEST(Proxy, Socks5ServerAcceptsNoMethodOffered)
{
    danted_server d;
    ASSERT_TRUE(d.start("username")) << d.why();
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    calling_node a;
    a.extra = "socks " + at(d.port()) + "/\n";
    expect_refused_twice(a, b, "Auth. method not supported by socks5 server");
}

struct refused_case {
    const char* name;
    bool http;
    const char* suffix;  // after the server's address in the setting
    const char* line;
    int trying;          // "trying" lines for the two items
};

TEST(Proxy, RefusedTargetFallsThroughToTheNextItem)
{
    const refused_case cases[] = {
        {"http", true, "", "Connection rejected by proxy (HTTP/1.0 500 Unable to connect)", 2},
        // Version 4 also names the address it asks for.
        {"socks4", false, "", "connection rejected by socks4 server (91)", 4},
        {"socks5", false, "/", "Connection refused (socks5)", 2},
    };
    tinyproxy_server t;
    ASSERT_TRUE(t.start()) << t.why();
    danted_server d;
    ASSERT_TRUE(d.start("none")) << d.why();
    unsigned seed = 10;
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_daemon b({"", {"-s"}});
        ASSERT_TRUE(b.start());
        norvd_test::refusing_port refusing;
        const uint16_t refused = refusing.port();
        calling_node a;
        a.extra = "try 5\n" + std::string(c.http ? "proxy " : "socks ") +
                  at(c.http ? t.port() : d.port()) + c.suffix + "\n" +
                  node_line({at(refused), at(b.port())});
        expect_delivered(a, b, seed++);
        EXPECT_EQ(a.count(c.line), 1) << a.dump();
        EXPECT_EQ(a.count("trying "), c.trying) << a.dump();
        // The success after the counted failure ends the run of failures.
        EXPECT_EQ(failures(a), 0);
        EXPECT_EQ(read_file(a.out(std::string(CALLED_BASE) + ".try")).substr(5), "CONNECT/BND");
    }
}

TEST(Proxy, SilentCutShortAndSelfNamingSocks5Servers)
{
    using namespace proxy_test;
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    // A dotted target: a 10-byte request after the 3-byte greeting.
    const std::string reply_named = "\x05\x00\x00\x03\x14"s + std::string(20, 'n') + "\x04\x38"s;
    scripted_proxy p(std::vector<std::vector<step>>{
        {read_n(3), send("\x05\x00"s), read_n(10), hold()},
        {read_n(3), send("\x05\x00"s), read_n(10), send("\x05\x00\x00\x03"s)},
        {read_n(3), send("\x05\x00"s), read_n(10), send(reply_named), relay(b.port())},
    });
    ASSERT_TRUE(p.start());
    calling_node a;
    a.extra = "try 5\nconnect-timeout 2\nsocks " + at(p.port()) + "/\n" +
              node_line({at(b.port()), at(b.port()), at(b.port())});
    expect_delivered(a, b, 20);
    EXPECT_EQ(a.count("socks timeout..."), 1) << a.dump();
    EXPECT_EQ(a.count("connection closed by socks server..."), 1);
    EXPECT_EQ(p.connections(), 3);
    EXPECT_EQ(failures(a), 0);
}

TEST(Proxy, SlowHttpProxyWithinTheTimeOut)
{
    using namespace proxy_test;
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start());
    scripted_proxy p({read_head(), trickle("HTTP/1.1 200 OK\r\nVia: slow\r\n\r\n", 40),
                      relay(b.port())});
    ASSERT_TRUE(p.start());
    calling_node a;
    a.extra = "proxy " + at(p.port()) + "\n" + node_line({at(b.port())});
    expect_delivered(a, b, 21);
    EXPECT_NE(p.received(0).find("CONNECT " + at(b.port()) + " HTTP/1.0\r\n\r\n"),
              std::string::npos);
}

} // namespace
