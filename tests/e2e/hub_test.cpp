// A busy hub, end to end: what one remote may take of what belongs to
// every caller. Connections that have not finished their handshake, per
// address and in time; callers answered while a reload is read; the partial files
// and the free-space floor of non-secure sessions; the log of a remote
// that talks before its password.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/run_program.h"
#include "support/transfer_peer.h"

namespace {

using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000001;

class Hub : public norvd_test::daemon_fixture<> {
protected:
    // Announces a file without sending its data and returns the answer.
    peer_block announce(remote& r, const std::string& name, int64_t size)
    {
        peer_block b;
        EXPECT_TRUE(r.p.send_command(M_FILE, wire_text(name, size, T0) + " 0"));
        EXPECT_EQ(r.next_answer(b), peer_status::ok) << name;
        return b;
    }
};

// Two idle connections from 127.0.0.2 hold what that address may hold:
// its third is answered busy after the greeting, while a caller from
// 127.0.0.3 is served, though maxservers 3 counts them all.
TEST_F(Hub, IdleConnectionsFromOneAddressLeaveRoomForOthers)
{
    start({"maxservers 3\n", {}, ""});
    std::vector<std::unique_ptr<peer>> idle;
    for (int i = 0; i < 2; i++) {
        idle.push_back(std::make_unique<peer>());
        ASSERT_TRUE(idle.back()->connect(d->port(), 10000, "127.0.0.2"));
        ASSERT_EQ(idle.back()->collect_greeting(10000), peer_status::ok);
    }
    peer third;
    ASSERT_TRUE(third.connect(d->port(), 10000, "127.0.0.2"));
    ASSERT_EQ(third.collect_greeting(10000), peer_status::ok);
    peer_block b;
    ASSERT_EQ(third.expect_command(M_BSY, b, 10000), peer_status::ok);
    EXPECT_EQ(b.text, "Too many connections from your address");
    EXPECT_EQ(third.wait_closed(10000), peer_status::closed);
    EXPECT_TRUE(d->wait_for("too many connections from 127.0.0.2"));

    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/1@fidonet", "secret", "NDA", "VER norvp_peer/1.0 norvp/1.1",
                        "127.0.0.3"));
    EXPECT_EQ(r.finish(), peer_status::closed);
    EXPECT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_EQ(d->count("too many servers"), 0);
}

// A connection that never finishes its handshake is ended after
// handshake-timeout, well before the session time-out.
TEST_F(Hub, TheHandshakeHasItsOwnTime)
{
    start({"handshake-timeout 1\n", {}});
    peer p;
    ASSERT_TRUE(p.connect(d->port()));
    ASSERT_EQ(p.collect_greeting(10000), peer_status::ok);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.wait_closed(10000), peer_status::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_TRUE(d->wait_for("timeout!"));
}

// A remote that confirms nothing gets 256 files and then waits: the files
// awaiting an answer stay bounded; each answer lets one more go.
TEST_F(Hub, AtMost256FilesAwaitTheirAnswer)
{
    make();
    std::filesystem::create_directories(d->dir() + "/files");
    std::string flow;
    for (int i = 0; i < 300; i++) {
        const std::string path = d->dir() + "/files/f" + std::to_string(i) + ".bin";
        write_file(path, "x");
        flow += path + "\n";
    }
    write_file(d->base_path(5020, 1) + ".flo", flow);
    ASSERT_TRUE(d->start()) << d->console();
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/1@fidonet", "secret", ""));
    // The announcements and data as they come, no answer given: files
    // until the daemon stops sending.
    auto take = [&](int timeout_ms, std::string* first) {
        int n = 0;
        peer_block b;
        while (r.p.recv_block(b, timeout_ms) == peer_status::ok) {
            if (b.is_cmd && b.type == M_FILE) {
                if (first && first->empty()) *first = b.text;
                n++;
            }
        }
        return n;
    };
    std::string first;
    EXPECT_EQ(take(1500, &first), 256);
    wire_file f;
    ASSERT_TRUE(parse_wire(first, f));
    ASSERT_TRUE(r.p.send_command(M_GOT, wire_text(f.name, f.size, f.time)));
    EXPECT_EQ(take(1500, nullptr), 1);
}

// The SYS line of the daemon's greeting to a new caller, "" when none came.
std::string greeting_sys(const test_daemon& d)
{
    peer p;
    if (!p.connect(d.port()) || p.collect_greeting(10000) != peer_status::ok) return "";
    const std::string* sys = p.find_nul("SYS ");
    return sys ? *sys : "";
}

// A reload whose include is a pipe nobody writes yet cannot finish: the
// callers that come meanwhile are greeted all the same, and the new
// configuration is in force once the pipe gives its line.
TEST_F(Hub, CallersDuringAReloadAreAnswered)
{
    start();
    const std::string pipe = d->dir() + "/slow.conf";
    ASSERT_EQ(run_program("/usr/bin/mkfifo", {pipe}).exit_code, 0);
    write_file(d->conf_path(), read_file(d->conf_path()) + "include " + pipe + "\n");
    ASSERT_EQ(os_signal_process(d->pid(), 2), 1);
    ASSERT_TRUE(d->wait_for("reload requested! Reloading configuration"));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(greeting_sys(*d), "SYS e2e node");
    }
    std::ofstream(pipe) << "sysname \"after the reload\"\n";
    bool reloaded = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !reloaded && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        reloaded = greeting_sys(*d) == "SYS after the reload";
    EXPECT_TRUE(reloaded) << d->log_text();
    EXPECT_EQ(d->count("error in configuration"), 0);
}

// A reload that moves the port listens anew there and leaves the old one.
TEST_F(Hub, AReloadThatMovesThePortListensThere)
{
    start();
    const uint16_t old_port = d->port();
    const uint16_t new_port = norvd_test::free_port();
    ASSERT_NE(new_port, 0);
    d->reconfigure(new_port, "");
    ASSERT_EQ(os_signal_process(d->pid(), 2), 1);
    bool moved = false;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
         !moved && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50)))
        moved = norvd_test::can_connect(new_port);
    EXPECT_TRUE(moved) << d->log_text();
    EXPECT_FALSE(norvd_test::can_connect(old_port));
}

// The names of the partial records in dir.
size_t records_in(const std::string& dir)
{
    size_t n = 0;
    for (const std::string& f : list_files(dir)) n += f.size() > 3 && f.compare(f.size() - 3, 3, ".hr") == 0;
    return n;
}

// One session leaves 100 partial files of one byte each (the default
// maxpartials-nonsecure): without a password its next new file is kept
// by the sender, with one line in the log; a secure session is not limited.
TEST_F(Hub, ANonSecureRemoteHoldsAtMostItsPartials)
{
    start();
    for (bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "secure" : "non-secure");
        const std::string dir = d->dir() + (secure ? "/in" : "/insec");
        remote r;
        ASSERT_TRUE(secure ? r.login(*d) : r.login(*d, "2:5020/77@fidonet", "-"));
        for (int i = 0; i < 100; i++) {
            const std::string name = "part" + std::to_string(i) + ".bin";
            ASSERT_TRUE(r.p.send_command(M_FILE, wire_text(name, 10, T0) + " 0"));
            ASSERT_TRUE(r.p.send_data("x"));
        }
        ASSERT_TRUE(r.p.send_file("whole.bin", "y", T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, secure ? M_GOT : M_SKIP) << b.text;
        EXPECT_EQ(b.text, wire_text("whole.bin", 1, T0));
        if (!secure) {
            ASSERT_TRUE(r.p.send_file("later.bin", "z", T0));
            ASSERT_EQ(r.next_answer(b), peer_status::ok);
            EXPECT_EQ(b.type, M_SKIP) << b.text;
        }
        ASSERT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for(secure ? "done (from 2:5020/1@fidonet" : "done (from 2:5020/77@fidonet"));
        EXPECT_EQ(records_in(dir), 100u);
    }
    EXPECT_EQ(d->count("whole.bin: the remote holds 100 partial files (maxpartials-nonsecure 100), refused"), 1);
    EXPECT_EQ(d->count("later.bin: the remote holds"), 0);
}

// 100 long M_NUL lines before any address: the first 64 are logged, each
// cut short of 1 KiB with a mark, then one line tells how many were left
// out.
TEST_F(Hub, ARemoteBeforeItsPasswordIsLoggedSparingly)
{
    start();
    {
        peer p;
        ASSERT_TRUE(p.connect(d->port()));
        ASSERT_EQ(p.collect_greeting(10000), peer_status::ok);
        for (int i = 0; i < 100; i++) {
            std::string text = "pad" + std::to_string(1000 + i) + " " + std::string(3000, 'A');
            ASSERT_TRUE(p.send_command(M_NUL, text));
        }
    }
    ASSERT_TRUE(d->wait_for("36 more messages of the remote before its password were not logged"))
        << d->log_text();
    int shown = 0;
    for (const norvd_test::log_line& l : d->log()) {
        if (l.message.compare(0, 3, "pad") != 0) continue;
        shown++;
        EXPECT_EQ(l.message, l.message.substr(0, 8) + std::string(960 - 8, 'A') + "...[cut]");
    }
    EXPECT_EQ(shown, 64);
    EXPECT_EQ(d->count("pad1063 "), 1);
    EXPECT_EQ(d->count("pad1064 "), 0);
}

// Without a minfree-nonsecure line a caller without a password keeps
// 64 MiB of the disk free; a secure session is not limited by default.
TEST_F(Hub, NonSecureSessionsKeepTheDefaultFloorFree)
{
    start();
    // More than any disk has: only a floor refuses it at once.
    const int64_t huge = int64_t{1} << 50;
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/77@fidonet", "-"));
    peer_block b = announce(r, "huge.bin", huge);
    EXPECT_EQ(b.type, M_SKIP) << b.text;
    EXPECT_EQ(b.text, wire_text("huge.bin", huge, T0));
    ASSERT_TRUE(r.finish() == peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/77@fidonet"));
    // The space asked for is the file and the 65536 KiB floor.
    const std::string needed = std::to_string(huge / 1024 + 65536) + "K)";
    EXPECT_EQ(d->count("no enough free space in " + d->dir() + "/insec ("), 1);
    EXPECT_NE(d->log_text().find("req-d " + needed), std::string::npos) << d->log_text();
    EXPECT_TRUE(list_files(d->dir() + "/insec").empty());
}

TEST_F(Hub, MinusOneSwitchesTheNonSecureFloorOff)
{
    start({"minfree-nonsecure -1\n", {}});
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/77@fidonet", "-"));
    // Announced whole, one byte sent, then the session ends: a refusal
    // would have come at once.
    const std::string data = "x";
    ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("big.bin", int64_t{1} << 50, T0) + " 0"));
    ASSERT_TRUE(r.p.send_data(data));
    ASSERT_TRUE(wait_partial(d->dir() + "/insec", 1));
    EXPECT_EQ(d->count("no enough free space"), 0);
}

} // namespace
