// Sockets on loopback: listen, connect, accept, transfer, readiness waits,
// refused and timed-out connects, aborts, addresses and look-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

// A listening loopback socket on an ephemeral port, closed at scope end.
struct listener {
    os_socket s = OS_BAD_SOCKET;
    uint16_t port = 0;
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed step
    // is recorded and the rest still runs. Tests that depend on the port can check that it is not
    // 0.
    explicit listener(int backlog = 5)
    {
        s = os_tcp_socket(OS_AF_INET);
        EXPECT_NE(s, OS_BAD_SOCKET);
        EXPECT_EQ(os_set_reuseaddr(s), 1);
        // Port 0 lets the system pick a free port. The number is known only after the bind, which
        // is why os_getsockname has to follow. Address reuse is set earlier because it affects the
        // bind itself.
        EXPECT_EQ(os_bind(s, "127.0.0.1", 0), 1) << error_text(os_net_errno());
        EXPECT_EQ(os_listen(s, backlog), 1);
        os_addr a;
        EXPECT_EQ(os_getsockname(s, &a), 1);
        port = a.port;
    }
    ~listener() { os_closesocket(s); }
};

// Closes the socket it was given at the end of the scope, so a failed ASSERT does not leak it. A
// bad socket is accepted and skipped, which lets the result of os_accept be wrapped before it is
// checked. Use one guard per socket, and do not close a guarded socket by hand.
struct socket_guard {
    os_socket s;
    explicit socket_guard(os_socket x) : s(x) {}
    ~socket_guard()
    {
        if (s != OS_BAD_SOCKET)
            os_closesocket(s);
    }
};

os_addr loopback(uint16_t port)
{
    os_addr a;
    EXPECT_EQ(os_addr_parse("127.0.0.1", &a), 1);
    // Set after the parse, so that whatever the parse left in this field is replaced.
    a.port = port;
    return a;
}

// A connected loopback pair: c calls, srv is the accepted side.
struct connected_pair {
    listener l;
    socket_guard c{os_tcp_socket(OS_AF_INET)};
    socket_guard srv{OS_BAD_SOCKET};
    connected_pair()
    {
        os_addr to = loopback(l.port);
        EXPECT_EQ(os_connect(c.s, &to, 5), 1);
        srv.s = os_accept(l.s, nullptr);
        EXPECT_NE(srv.s, OS_BAD_SOCKET);
    }
};

TEST(Sockets, LoopbackConnectAcceptTransferAndClose)
{
    listener l;
    ASSERT_NE(l.port, 0);
    EXPECT_EQ(os_poll(l.s, OS_POLL_READ, 0), 0); // nobody waiting yet

    socket_guard c(os_tcp_socket(OS_AF_INET));
    os_addr to = loopback(l.port);
    // The system completes the handshake for a listening socket by itself, so this connect
    // succeeds before os_accept is called and one thread can play both sides.
    ASSERT_EQ(os_connect(c.s, &to, 5), 1) << error_text(os_net_errno());

    EXPECT_EQ(os_poll(l.s, OS_POLL_READ, 5000), OS_POLL_READ); // a caller waits
    os_addr peer;
    socket_guard srv(os_accept(l.s, &peer));
    ASSERT_NE(srv.s, OS_BAD_SOCKET);
    char text[64];
    os_addr_text(&peer, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    os_addr client_side;
    ASSERT_EQ(os_getsockname(c.s, &client_side), 1);
    // The port the server sees must be the client's own local port, which proves that the accepted
    // connection is this one.
    EXPECT_EQ(peer.port, client_side.port);
    os_addr seen_by_client;
    ASSERT_EQ(os_getpeername(c.s, &seen_by_client), 1);
    EXPECT_EQ(seen_by_client.port, l.port);

    // Without this the next receive would block for good, as the only thread that could send is
    // the one waiting.
    EXPECT_EQ(os_set_nonblocking(srv.s), 1);
    char buf[32];
    EXPECT_EQ(os_recv(srv.s, buf, sizeof buf), -1); // nothing there yet
    // A receive gives -1 both for "nothing yet" and for real errors; only the error code tells
    // them apart.
    EXPECT_TRUE(os_net_would_block(os_net_errno()));
    EXPECT_EQ(os_poll(srv.s, OS_POLL_READ, 50), 0);   // quiet: time-out
    // The result holds just the conditions that are met. Nothing has been sent, so the read bit is
    // missing although it was asked for.
    EXPECT_EQ(os_poll(srv.s, OS_POLL_READ | OS_POLL_WRITE, 1000), OS_POLL_WRITE);

    EXPECT_EQ(os_send(c.s, "hello", 5), 5);
    // The server socket is non-blocking, so the test waits for the data here; an immediate receive
    // could come too early and give -1.
    EXPECT_EQ(os_poll(srv.s, OS_POLL_READ, 5000), OS_POLL_READ);
    EXPECT_EQ(os_recv(srv.s, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    EXPECT_EQ(os_shutdown(c.s, OS_SHUT_WR), 1); // orderly close seen as 0
    EXPECT_EQ(os_poll(srv.s, OS_POLL_READ, 5000), OS_POLL_READ);
    EXPECT_EQ(os_recv(srv.s, buf, sizeof buf), 0);
}

TEST(Sockets, SendToAVanishedPeerFailsWithoutKillingTheProcess)
{
    listener l;
    socket_guard c(os_tcp_socket(OS_AF_INET));
    os_addr to = loopback(l.port);
    ASSERT_EQ(os_connect(c.s, &to, 5), 1);
    // Kept without a guard because the test closes it itself two steps later; a guard would close
    // it a second time.
    os_socket srv = os_accept(l.s, nullptr);
    ASSERT_NE(srv, OS_BAD_SOCKET);
    os_closesocket(srv);
    // The first send may still be taken; the reset makes a later one fail.
    char data[4096] = {};
    int64_t r = 0;
    // Starts with r at 0 so that at least one send is made, and ends at the first failure. The
    // limit of 100 rounds keeps the test finite if no send ever fails.
    for (int i = 0; i < 100 && r >= 0; i++) {
        r = os_send(c.s, data, sizeof data);
        // Gives the reset time to arrive before the next send, and returns early once the socket
        // reports something.
        if (r >= 0)
            os_poll(c.s, OS_POLL_READ, 10);
    }
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(os_net_would_block(os_net_errno()));
}

TEST(Sockets, SendAllDeliversEveryByteOrSaysItCouldNot)
{
    connected_pair pair;
    socket_guard& c = pair.c;
    socket_guard& srv = pair.srv;
    ASSERT_NE(srv.s, OS_BAD_SOCKET);

    // More than the socket buffers hold, so the sender waits on the reader.
    std::vector<char> data(4 << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 + i / 251);
    std::vector<char> got;
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            int64_t n = os_recv(srv.s, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });
    EXPECT_TRUE(os_send_all(c.s, data.data(), data.size()));
    reader.join();
    EXPECT_TRUE(got == data);

    // Nobody reads now: a socket that would block ends the send, unfinished.
    ASSERT_EQ(os_set_nonblocking(c.s), 1);
    std::vector<char> more(64 << 20);
    EXPECT_FALSE(os_send_all(c.s, more.data(), more.size()));
}

TEST(Sockets, ConnectToAClosedPortIsRefused)
{
    uint16_t port;
    {
        listener l; // take a free port, then give it back
        port = l.port;
    }
    socket_guard c(os_tcp_socket(OS_AF_INET));
    os_addr to = loopback(port);
    EXPECT_EQ(os_connect(c.s, &to, 5), 0);
    EXPECT_EQ(os_net_errno(), OS_NET_ECONNREFUSED);
    EXPECT_STREQ(error_text(os_net_errno()), error_text(OS_NET_ECONNREFUSED));
}

TEST(Sockets, ConnectKeepsTheBlockingModeItFound)
{
    listener l;
    socket_guard c(os_tcp_socket(OS_AF_INET));
    ASSERT_EQ(os_set_nonblocking(c.s), 1);
    os_addr to = loopback(l.port);
    // A plain connect on a non-blocking socket may return while the handshake is still going on.
    // Success here means that os_connect waited for the outcome, and the receive below shows that
    // it left the mode as it was.
    ASSERT_EQ(os_connect(c.s, &to, 0), 1);
    char b;
    EXPECT_EQ(os_recv(c.s, &b, 1), -1); // still non-blocking
    EXPECT_TRUE(os_net_would_block(os_net_errno()));
}

TEST(Sockets, ConnectTimesOutWhenNobodyAnswers)
{
    // A listener that never accepts, with its queue full: further SYNs are
    // dropped and the connect can only time out.
    listener l(0);
    std::vector<os_socket> fillers;
    os_addr to = loopback(l.port);
    bool timed_out = false;
    // How many connections fit before the queue is full is up to the system, so up to eight are
    // tried and the first failure ends the loop.
    for (int i = 0; i < 8 && !timed_out; i++) {
        os_socket c = os_tcp_socket(OS_AF_INET);
        // Stored before the connect, so that the socket whose connect fails is closed with the
        // others.
        fillers.push_back(c);
        if (!os_connect(c, &to, 1)) {
            EXPECT_EQ(os_net_errno(), OS_NET_ETIMEDOUT);
            timed_out = true;
        }
    }
    for (os_socket c : fillers)
        os_closesocket(c);
    EXPECT_TRUE(timed_out);
}

struct poller {
    os_socket s;
    // The value -2 means that the thread has not finished; 0 would be a time-out. It is atomic
    // because the poll thread writes it while the test reads it.
    std::atomic<int> result{-2};
};

void poll_thread(void* p)
{
    poller* w = static_cast<poller*>(p);
    // This limit is longer than the 10000 ms the tests wait for a result, so the poll's own
    // time-out cannot pass for a wake-up.
    w->result = os_poll(w->s, OS_POLL_READ, 30000);
}

TEST(Sockets, AbortWakesAThreadWaitingOnTheSocket)
{
    connected_pair pair;
    socket_guard& srv = pair.srv;
    ASSERT_NE(srv.s, OS_BAD_SOCKET);
    poller w;
    w.s = srv.s;
    ASSERT_GE(os_thread_create(poll_thread, &w, 256 * 1024), 0);
    os_sleep_ms(50); // let it block; were it late, the abort is seen at once
    uint64_t start = os_monotonic_ms();
    os_socket_abort(srv.s);
    uint64_t deadline = start + 10000;
    while (w.result == -2 && os_monotonic_ms() < deadline)
        os_sleep_ms(1);
    EXPECT_EQ(w.result, OS_POLL_READ);
    char b;
    EXPECT_LE(os_recv(srv.s, &b, 1), 0);
}

TEST(Sockets, AbortEndsAWaitForCallers)
{
    listener l;
    poller w;
    w.s = l.s;
    ASSERT_GE(os_thread_create(poll_thread, &w, 256 * 1024), 0);
    os_sleep_ms(50);
    os_socket_abort(l.s);
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (w.result == -2 && os_monotonic_ms() < deadline)
        os_sleep_ms(1);
    // For a listening socket the exact flags are left open. The wait must have ended, so not -2,
    // and not by its time-out, so not 0.
    EXPECT_NE(w.result, -2);
    EXPECT_NE(w.result, 0);
}

TEST(Sockets, StartAndStopNeverFail)
{
    int major = 0, minor = 0;
    EXPECT_EQ(os_net_start(&major, &minor), 1);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    os_net_stop();
}

TEST(Sockets, BindingABadAddressFails)
{
    socket_guard s(os_tcp_socket(OS_AF_INET));
    EXPECT_EQ(os_bind(s.s, "not-an-address", 0), 0);
    // The refused bind above left the socket unbound, so the same socket can be bound now.
    EXPECT_EQ(os_bind(s.s, "", 0), 1); // every local address, any port
    os_addr a;
    ASSERT_EQ(os_getsockname(s.s, &a), 1);
    EXPECT_NE(a.port, 0);
    char text[64];
    os_addr_text(&a, text, sizeof text);
    EXPECT_STREQ(text, "0.0.0.0");
}

TEST(Addresses, ParseAndPrint)
{
    struct {
        const char* in;
        int ok;
        const char* out;
    } cases[] = {
        {"127.0.0.1", 1, "127.0.0.1"},
        {"192.0.2.45", 1, "192.0.2.45"},
        {"127.1", 1, "127.0.0.1"},  // the classic short form
        {"::1", 1, "::1"},
        {"2001:db8::7", 1, "2001:db8::7"},
        // IPv6 in the RFC 5952 form: lower case, no leading zeros, the
        // longest (first) run of zero groups compressed, a single one not.
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", 1, "2001:db8::1"},
        {"2001:db8:0:0:1:0:0:1", 1, "2001:db8::1:0:0:1"},
        {"2001:db8:0:1:0:0:0:1", 1, "2001:db8:0:1::1"},
        {"2001:db8:0:1:1:1:1:1", 1, "2001:db8:0:1:1:1:1:1"},
        {"::ffff:192.0.2.1", 1, "::ffff:192.0.2.1"},
        {"::", 1, "::"},
        {"[::1]", 0, ""},
        {"1stnode.example", 0, ""}, // begins with a digit, yet a name
        {"", 0, ""},
        {"256.1.1.1", 0, ""},
    };
    for (const auto& c : cases) {
        os_addr a;
        EXPECT_EQ(os_addr_parse(c.in, &a), c.ok) << c.in;
        if (c.ok) {
            char text[64];
            os_addr_text(&a, text, sizeof text);
            EXPECT_STREQ(text, c.out) << c.in;
        }
    }
    os_addr a = os_addr_from_ipv4(0xC0000201u, 24554);
    char text[16];
    os_addr_text(&a, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.1");
    uint32_t v = 0;
    EXPECT_EQ(os_addr_ipv4(&a, &v), 1);
    EXPECT_EQ(v, 0xC0000201u);
    os_addr b;
    os_addr_parse("192.0.2.1", &b);
    EXPECT_TRUE(os_addr_same_host(&a, &b)); // ports are not compared
    os_addr_parse("192.0.2.2", &b);
    EXPECT_FALSE(os_addr_same_host(&a, &b));
    os_addr v6;
    os_addr_parse("::1", &v6);
    EXPECT_EQ(os_addr_ipv4(&v6, &v), 0);
    char tiny[4];
    os_addr_text(&a, tiny, sizeof tiny); // cut, always terminated
    EXPECT_STREQ(tiny, "192");

    // With a port, an IPv6 address in brackets.
    os_addr_port_text(&a, 24554, text, sizeof text);
    EXPECT_STREQ(text, "192.0.2.1:24554");
    char wide[64];
    os_addr_parse("2001:db8::1", &v6);
    os_addr_port_text(&v6, 24555, wide, sizeof wide);
    EXPECT_STREQ(wide, "[2001:db8::1]:24555");
}

bool have_ipv6_loopback()
{
    socket_guard s(os_tcp_socket(OS_AF_INET6));
    return s.s != OS_BAD_SOCKET && os_bind(s.s, "::1", 0) == 1;
}

// Connects from the address to port and accepts: the peer's address text
// as the listener sees it, or "" when the connect fails.
std::string peer_seen(os_socket listening, const char* from, uint16_t port)
{
    os_addr to;
    EXPECT_EQ(os_addr_parse(from, &to), 1);
    to.port = port;
    socket_guard c(os_tcp_socket(to.family));
    if (!os_connect(c.s, &to, 5)) return "";
    os_addr peer;
    socket_guard accepted(os_accept(listening, &peer));
    if (accepted.s == OS_BAD_SOCKET) return "?";
    char text[64];
    os_addr_text(&peer, text, sizeof text);
    return text;
}

TEST(Sockets, ListenSocketsOfBothFamilies)
{
    if (!os_net_ipv6()) GTEST_SKIP() << "this backend speaks IPv4 only";
    if (!have_ipv6_loopback()) GTEST_SKIP() << "no ::1 on this machine";
    struct {
        const char* bindaddr;
        const char* v4_peer;  // what an IPv4 caller is seen as, "" refused
        const char* v6_peer;
    } cases[] = {
        // An IPv4 caller of the dual-stack socket is seen as IPv4, not as
        // its v4-mapped form.
        {"", "127.0.0.1", "::1"},
        {"::1", "", "::1"},
        {"127.0.0.1", "127.0.0.1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bindaddr);
        socket_guard l(os_listen_socket(c.bindaddr));
        ASSERT_NE(l.s, OS_BAD_SOCKET);
        ASSERT_EQ(os_bind(l.s, c.bindaddr, 0), 1) << error_text(os_net_errno());
        ASSERT_EQ(os_listen(l.s, 5), 1);
        os_addr bound;
        ASSERT_EQ(os_getsockname(l.s, &bound), 1);
        EXPECT_EQ(peer_seen(l.s, "127.0.0.1", bound.port), c.v4_peer);
        EXPECT_EQ(peer_seen(l.s, "::1", bound.port), c.v6_peer);
    }
    EXPECT_EQ(os_listen_socket("node.example"), OS_BAD_SOCKET);
    EXPECT_EQ(os_net_errno(), OS_NET_EINVAL);
}

TEST(Lookups, LocalNamesServicesAndErrors)
{
    std::vector<os_addr> out;
    ASSERT_EQ(os_resolve("localhost", OS_AF_INET, 24554, &out), 0);
    ASSERT_FALSE(out.empty());
    char text[64];
    os_addr_text(&out[0], text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(out[0].port, 24554);

    // The vector still holds the localhost results. A size of 1 shows that a look-up replaces the
    // old contents and does not append to them.
    ASSERT_EQ(os_resolve("127.0.0.2", OS_AF_UNSPEC, 7, &out), 0);
    ASSERT_EQ(out.size(), 1u);
    os_addr_text(&out[0], text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");

    int err = os_resolve("", OS_AF_INET, 0, &out);
    EXPECT_NE(err, 0);
    EXPECT_TRUE(out.empty());

    os_addr lo = loopback(0);
    char name[256];
    EXPECT_EQ(os_reverse_lookup(&lo, name, sizeof name), 1);
    EXPECT_STREQ(name, "localhost");

}

TEST(Lookups, ServiceNames)
{
    // An unknown name gives 0. These two checks come before the skip because they hold without a
    // services database.
    EXPECT_EQ(os_service_port("no-such-service-name"), 0);
    EXPECT_EQ(os_service_port(""), 0);
    if (!std::filesystem::exists("/etc/services"))
        GTEST_SKIP() << "no services database on this machine";
    EXPECT_EQ(os_service_port("telnet"), 23);
    EXPECT_EQ(os_service_port("ftp"), 21);
}

} // namespace
