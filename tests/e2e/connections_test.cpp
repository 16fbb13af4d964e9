// Connections against the real daemon that a hostile or broken remote, or
// a broken network, must not turn into a stuck or dead daemon: a handshake
// dribbled out byte by byte, descriptors run out at accept time, a call to
// a host that never completes the connect; and passwords longer than the
// old field, which must log in whole and never by their first characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"

namespace {

using norvd_test::daemon_setup;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;
using namespace norvp_test;

const int WAIT_MS = 10000;

bool open_session(peer& p, const test_daemon& d)
{
    return p.connect(d.port(), WAIT_MS) && p.collect_greeting(WAIT_MS) == peer_status::ok;
}

// Our greeting and password (the CRAM-MD5 answer when cram); the daemon's
// answer into reply.
peer_status present(peer& p, const std::string& addr, const std::string& pwd, bool cram,
                    peer_block& reply)
{
    if (!p.send_greeting(addr, "NDA")) return peer_status::error;
    std::string text = pwd;
    if (cram && !p.cram_answer(pwd, text)) return peer_status::error;
    if (!p.send_command(M_PWD, text)) return peer_status::error;
    return p.expect_command(M_OK, reply, WAIT_MS);
}

// A whole ordinary session of an unlisted caller: true when it was served
// to its end.
bool served(const test_daemon& d, std::string* why)
{
    peer p;
    peer_block b;
    if (!open_session(p, d)) return *why = "no greeting", false;
    peer_status st = present(p, "2:5020/77@fidonet", "-", false, b);
    if (st != peer_status::ok)
        return *why = std::string(peer_status_name(st)) + " " + std::to_string(b.type) + " " + b.text,
               false;
    if (!p.send_command(M_EOB, "") || p.expect_command(M_EOB, b, WAIT_MS) != peer_status::ok)
        return *why = "no M_EOB", false;
    return p.wait_closed(WAIT_MS) == peer_status::closed;
}

class Connections : public norvd_test::daemon_fixture<> {};

// Callers that keep the line just busy enough (one byte of a block that
// never ends, each second) hold every place the daemon has. The handshake
// has the time-out once, from the connection: then they are cut off and
// real callers are served again.
TEST_F(Connections, DribblingHandshakeIsCutOffAfterTheTimeout)
{
    // All the callers here come from 127.0.0.1, as from many addresses.
    start({"maxservers 2\ntimeout 3\nmaxpending-per-ip 0\n", {}});
    peer slow[2];
    for (peer& p : slow) {
        ASSERT_TRUE(open_session(p, *d));
        // A command block of 32767 bytes, of which one comes each second.
        ASSERT_TRUE(p.send_raw("\xff\xff"));
    }
    ASSERT_TRUE(d->wait_for("session with ", 2));
    {
        // Both places are taken.
        peer third;
        ASSERT_TRUE(open_session(third, *d));
        peer_block b;
        EXPECT_EQ(third.expect_command(M_BSY, b, WAIT_MS), peer_status::ok) << b.type << b.text;
        EXPECT_EQ(b.text, "Too many servers");
    }

    // About ten times the time-out: far longer than any handshake may take.
    bool closed[2] = {false, false};
    for (int round = 0; round < 30 && !(closed[0] && closed[1]); round++) {
        for (int i = 0; i < 2; i++) {
            if (closed[i]) continue;
            // Waiting for the close is also the pace of the bytes.
            if (slow[i].wait_closed(500) == peer_status::closed || !slow[i].send_raw("A"))
                closed[i] = true;
        }
    }
    EXPECT_TRUE(closed[0] && closed[1]);
    ASSERT_TRUE(d->wait_for("timeout!", 2));
    d->rebase();
    std::string why;
    EXPECT_TRUE(served(*d, &why)) << why;
    EXPECT_FALSE(d->has("too many servers"));
    EXPECT_TRUE(d->has("done (from 2:5020/77@fidonet, OK, "));
}

// Connections that use up the descriptors the process may hold make the
// next accept fail; the daemon says so, waits and goes on accepting once
// sessions have given descriptors back.
TEST_F(Connections, AcceptRidesOutRunningOutOfDescriptors)
{
    daemon_setup setup{"timeout 60\nmaxpending-per-ip 0\n", {}};
    setup.max_files = 24;
    start(setup);
    std::vector<std::unique_ptr<peer>> held;
    uint64_t deadline = os_monotonic_ms() + 20000;
    while (d->console().find("accept: ") == std::string::npos && os_monotonic_ms() < deadline &&
           held.size() < 200) {
        held.push_back(std::make_unique<peer>());
        ASSERT_TRUE(held.back()->connect(d->port(), WAIT_MS));
        // Until the daemon is out of descriptors, each is greeted.
        peer_block b;
        held.back()->recv_block(b, 200);
    }
    ASSERT_NE(d->console().find("accept: "), std::string::npos) << held.size() << " connections";
    EXPECT_TRUE(d->running());
    held.clear();
    std::string why;
    bool ok = false;
    // The first tries may still meet the descriptors of sessions that are
    // ending; each try is a session the daemon must answer somehow.
    for (int i = 0; i < 20 && !ok && d->running(); i++) ok = served(*d, &why);
    EXPECT_TRUE(ok) << why;
    EXPECT_TRUE(d->running());
    EXPECT_EQ(d->stop(6), 0);
}

// A listening socket whose queue is full: connects to it never complete
// (the SYNs are dropped) until someone accepts, which nobody does.
class black_hole {
public:
    black_hole()
    {
        sock_ = os_tcp_socket(OS_AF_INET);
        os_addr a;
        if (!os_bind(sock_, "127.0.0.1", 0) || !os_listen(sock_, 0) || !os_getsockname(sock_, &a))
            return;
        port_ = a.port;
        // Fill the queue until a connect hangs.
        for (int i = 0; i < 8; i++) {
            os_socket c = os_tcp_socket(OS_AF_INET);
            os_addr to = os_addr_from_ipv4(0x7f000001, port_);
            fillers_.push_back(c);
            if (!os_connect(c, &to, 1)) {
                full_ = os_net_errno() == OS_NET_ETIMEDOUT;
                return;
            }
        }
    }
    ~black_hole()
    {
        for (os_socket c : fillers_) os_closesocket(c);
        if (sock_ != OS_BAD_SOCKET) os_closesocket(sock_);
    }
    bool full() const { return full_; }
    uint16_t port() const { return port_; }

private:
    os_socket sock_ = OS_BAD_SOCKET;
    std::vector<os_socket> fillers_;
    uint16_t port_ = 0;
    bool full_ = false;
};

// connect-timeout ends a connect that would otherwise wait for the
// system's own limit (minutes); it fails and is counted like any other.
TEST_F(Connections, ConnectTimeoutEndsAHangingCall)
{
    black_hole hole;
    ASSERT_TRUE(hole.full());
    const std::string target = "127.0.0.1:" + std::to_string(hole.port());
    d = std::make_unique<test_daemon>(daemon_setup{
        "connect-timeout 2\ntry 5\nnode 2:5020/50 " + target + "\n", {}});
    write_file(d->base_path(5020, 50) + ".cut", std::string(60, 'p'));
    ASSERT_TRUE(d->start()) << d->console();
    // The call may start before the start probe settles: look at the
    // whole log.
    uint64_t deadline = os_monotonic_ms() + 30000;
    const std::string failed = std::string("unable to connect: ") + error_text(OS_NET_ETIMEDOUT);
    while (d->log_text().find(failed) == std::string::npos && os_monotonic_ms() < deadline)
        os_sleep_ms(10); // poll interval
    const std::string log = d->log_text();
    ASSERT_NE(log.find(failed), std::string::npos);
    EXPECT_LT(log.find("trying " + target + "..."), log.find(failed));
    // The try file counts the failure with its reason.
    std::string t;
    deadline = os_monotonic_ms() + WAIT_MS;
    while ((t = read_file(d->base_path(5020, 50) + ".try")).size() < 5 &&
           os_monotonic_ms() < deadline)
        os_sleep_ms(10); // poll interval
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t.substr(0, 4), std::string("\x00\x00\x01\x00", 4));
    EXPECT_EQ(t.substr(5), error_text(OS_NET_ETIMEDOUT));
}

// Passwords longer than the 40 characters the field once held log in
// whole, on a node line and from a passwords file; their first 40
// characters do not.
TEST_F(Connections, LongPasswordsLogInWholeAndNeverCut)
{
    const std::string on_line = "node-line-password-" + std::string(40, 'n');
    const std::string from_file = "passwords-file-password-" + std::string(60, 'f');
    // The daemon runs in its directory: the passwords file is found there.
    d = std::make_unique<test_daemon>(daemon_setup{
        "node 2:5020/3 - " + on_line + "\npasswords pw\n", {}});
    write_file(d->dir() + "/pw", "2:5020/4 " + from_file + "\n");
    ASSERT_TRUE(d->start()) << d->console();

    struct pw_case {
        const char* addr;
        std::string pwd;
        bool cram;
        bool accepted;
    };
    const pw_case cases[] = {
        {"2:5020/3@fidonet", on_line, false, true},
        {"2:5020/3@fidonet", on_line, true, true},
        {"2:5020/3@fidonet", on_line.substr(0, 40), false, false},
        {"2:5020/3@fidonet", on_line.substr(0, 40), true, false},
        {"2:5020/4@fidonet", from_file, false, true},
        {"2:5020/4@fidonet", from_file, true, true},
        {"2:5020/4@fidonet", from_file.substr(0, 40), false, false},
        {"2:5020/4@fidonet", from_file.substr(0, 40), true, false},
    };
    for (const pw_case& c : cases) {
        SCOPED_TRACE(std::string(c.addr) + (c.cram ? " cram " : " plain ") + c.pwd);
        peer p;
        ASSERT_TRUE(open_session(p, *d));
        peer_block reply;
        peer_status st = present(p, c.addr, c.pwd, c.cram, reply);
        if (c.accepted) {
            ASSERT_EQ(st, peer_status::ok) << reply.type << " " << reply.text;
            EXPECT_EQ(reply.text, "secure");
            ASSERT_TRUE(p.send_command(M_EOB, ""));
            EXPECT_EQ(p.expect_command(M_EOB, reply, WAIT_MS), peer_status::ok);
        } else {
            EXPECT_EQ(st, peer_status::unexpected);
            EXPECT_EQ(reply.type, M_ERR);
            EXPECT_EQ(reply.text, "Bad password");
        }
        EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done ("));
        d->rebase();
    }
}

} // namespace
