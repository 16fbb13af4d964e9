// Whole sessions against the real daemon on loopback, with the scripted
// peer as the calling side: authentication outcomes, refusals, time-outs,
// encryption, busy flags through a session and through an interrupt, many
// sessions at once, and hostile input that must leave the daemon serving.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"

namespace {

using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::test_daemon;
using namespace norvp_test;

const int WAIT_MS = 10000;

// Sessions whose thread has released everything (after their done line).
const char* const ENDED = "downing server...";

std::string done_line(const std::string& who, const std::string& status)
{
    return "done (" + who + ", " + status + ", S/R: 0/0 (0/0 bytes))";
}

// Connects and reads the daemon's greeting.
bool open_session(peer& p, const test_daemon& d)
{
    return p.connect(d.port(), WAIT_MS) && p.collect_greeting(WAIT_MS) == peer_status::ok;
}

enum class pwd_kind { plain, cram };

// Our greeting and password; the daemon's answer (M_OK, M_ERR, ...) into
// reply. The options line is "NDA" plus extra_opt.
peer_status present(peer& p, const std::string& addrs, pwd_kind kind, const std::string& pwd,
                    peer_block& reply, const std::string& extra_opt = "", int wait_ms = WAIT_MS)
{
    if (!p.send_greeting(addrs, "NDA" + extra_opt)) return peer_status::error;
    std::string text = pwd;
    if (kind == pwd_kind::cram) {
        // The answer is the whole "CRAM-MD5-<digest>" word.
        if (!p.cram_answer(pwd, text)) return peer_status::error;
    }
    if (!p.send_command(M_PWD, text)) return peer_status::error;
    return p.expect_command(M_OK, reply, wait_ms);
}

// An empty batch from both sides; the daemon then ends the session.
void empty_batch(peer& p)
{
    ASSERT_TRUE(p.send_command(M_EOB, ""));
    peer_block b;
    ASSERT_EQ(p.expect_command(M_EOB, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
}

// A complete ordinary session of an unlisted caller; true when it ended
// as a success on both sides.
bool plain_session(const test_daemon& d, const std::string& addr)
{
    peer p;
    peer_block ok;
    if (!open_session(p, d) || present(p, addr, pwd_kind::plain, "-", ok) != peer_status::ok)
        return false;
    if (!p.send_command(M_EOB, "")) return false;
    peer_block eob;
    return p.expect_command(M_EOB, eob, WAIT_MS) == peer_status::ok &&
           p.wait_closed(WAIT_MS) == peer_status::closed;
}

class Session : public norvd_test::daemon_fixture<> {};

struct auth_case {
    const char* name;
    const char* addr;
    pwd_kind kind;
    const char* pwd;
    int reply_type;        // M_OK or M_ERR
    const char* reply;     // its text
    const char* log;       // a line the daemon logs, or ""
    const char* status;    // of the done line
};

TEST_F(Session, AuthenticationOutcomes)
{
    const auth_case cases[] = {
        {"plain", "2:5020/1@fidonet", pwd_kind::plain, "secret", M_OK, "secure",
         "pwd protected session (plain text)", "OK"},
        {"cram", "2:5020/1@fidonet", pwd_kind::cram, "secret", M_OK, "secure",
         "pwd protected session (MD5)", "OK"},
        {"cram required", "2:5020/2@fidonet", pwd_kind::cram, "md5pass", M_OK, "secure",
         "pwd protected session (MD5)", "OK"},
        {"unknown", "2:5020/77@fidonet", pwd_kind::plain, "-", M_OK, "non-secure", "", "OK"},
        {"wrong", "2:5020/1@fidonet", pwd_kind::plain, "wrongpw", M_ERR, "Bad password",
         "incorrect password", "failed"},
        {"wrong digest", "2:5020/1@fidonet", pwd_kind::cram, "wrongpw", M_ERR, "Bad password",
         "incorrect password", "failed"},
        {"plain for -md", "2:5020/2@fidonet", pwd_kind::plain, "md5pass", M_ERR,
         "You must support MD5", "Caller does not support MD5", "failed"},
    };
    start();
    for (const auth_case& c : cases) {
        SCOPED_TRACE(c.name);
        peer p;
        ASSERT_TRUE(open_session(p, *d));
        ASSERT_NE(p.find_nul("OPT CRAM-MD5-"), nullptr);
        peer_block reply;
        peer_status st = present(p, c.addr, c.kind, c.pwd, reply);
        if (c.reply_type == M_OK) {
            ASSERT_EQ(st, peer_status::ok) << reply.type << " " << reply.text;
            EXPECT_EQ(reply.text, c.reply);
            empty_batch(p);
        } else {
            ASSERT_EQ(st, peer_status::unexpected);
            EXPECT_EQ(reply.type, c.reply_type);
            EXPECT_EQ(reply.text, c.reply);
            EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
        }
        ASSERT_TRUE(d->wait_for("done ("));
        if (c.log[0]) {
            EXPECT_EQ(d->count(c.log), 1);
        }
        EXPECT_EQ(d->count(done_line("from " + std::string(c.addr), c.status)), 1);
        // Passwords never reach the log.
        EXPECT_EQ(d->log_text().find("wrongpw"), std::string::npos);
        EXPECT_EQ(d->log_text().find("md5pass"), std::string::npos);
        d->rebase();
    }
}

TEST_F(Session, MaxserversZeroAnswersBusyAfterTheGreeting)
{
    start({"maxservers 0\n", {}});
    peer p;
    ASSERT_TRUE(open_session(p, *d));
    EXPECT_NE(p.find_nul("SYS "), nullptr);
    peer_block b;
    ASSERT_EQ(p.expect_command(M_BSY, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
    EXPECT_EQ(b.text, "Too many servers");
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(d->count("too many servers"), 1);
    EXPECT_EQ(d->count(done_line("?", "failed")), 1);
}

TEST_F(Session, EndedSessionsFreeTheirPlace)
{
    start({"maxservers 1\n", {}});
    peer a;
    peer_block ok;
    ASSERT_TRUE(open_session(a, *d));
    ASSERT_EQ(present(a, "2:5020/77@fidonet", pwd_kind::plain, "-", ok), peer_status::ok);

    // A second caller while the first is in session is one too many.
    peer b;
    ASSERT_TRUE(open_session(b, *d));
    peer_block bsy;
    ASSERT_EQ(b.expect_command(M_BSY, bsy, WAIT_MS), peer_status::ok) << bsy.type << " " << bsy.text;
    EXPECT_EQ(bsy.text, "Too many servers");
    ASSERT_TRUE(d->wait_for(ENDED));

    // Once both have ended, a caller is served again: every session gave
    // its count back, the refused one included. A session's thread gives
    // its count back just after it has closed the connection, so a caller
    // that comes in that moment is still refused and calls again; a count
    // that was never given back would refuse every call.
    empty_batch(a);
    ASSERT_TRUE(d->wait_for(ENDED, 2));
    int refused = 0;
    for (int i = 0; i < 3; i++) {
        bool served = false;
        for (int call = 0; call < 50 && !served; call++) {
            served = plain_session(*d, "2:5020/78@fidonet");
            ASSERT_TRUE(d->wait_for(ENDED, 3 + i + refused));
            if (!served) {
                refused++;
                os_sleep_ms(20); // before calling again
            }
        }
        EXPECT_TRUE(served) << i;
    }
    EXPECT_EQ(d->count("too many servers"), 1 + refused);
}

TEST_F(Session, SilentPeerIsDroppedAfterTheTimeout)
{
    start({"timeout 2\n", {}});
    peer p;
    ASSERT_TRUE(p.connect(d->port(), WAIT_MS));
    uint64_t begin = os_monotonic_ms();
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
    // Not before the time-out has passed (the clock only bounds it below).
    EXPECT_GE(os_monotonic_ms() - begin, 1900u);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(d->count("timeout!"), 1);
    EXPECT_EQ(d->count(done_line("?", "failed")), 1);
}

TEST_F(Session, BusyFlagIsHeldForTheSessionOnly)
{
    start();
    const std::string flag = d->base_path(5020, 1) + ".bsy";
    peer a;
    peer_block ok;
    ASSERT_TRUE(open_session(a, *d));
    ASSERT_EQ(present(a, "2:5020/1@fidonet", pwd_kind::plain, "secret", ok), peer_status::ok);
    EXPECT_TRUE(path_exists(flag));
    // The flag holds the daemon's process id.
    EXPECT_EQ(norvd_test::read_file(flag), std::to_string(d->pid()) + "\n");

    // A second caller with the same only address is turned away busy once
    // it has proven the password (before that it takes no flag).
    peer b;
    ASSERT_TRUE(open_session(b, *d));
    ASSERT_TRUE(b.send_greeting("2:5020/1@fidonet", "NDA"));
    ASSERT_TRUE(b.send_command(M_PWD, "secret"));
    peer_block bsy;
    ASSERT_EQ(b.expect_command(M_BSY, bsy, WAIT_MS), peer_status::ok) << bsy.type << " " << bsy.text;
    EXPECT_EQ(bsy.text, "No AKAs in common domains or all AKAs are busy");
    EXPECT_EQ(b.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(d->count("no AKAs in common domains or all AKAs are busy"), 1);
    EXPECT_TRUE(path_exists(flag)); // still the first session's

    empty_batch(a);
    ASSERT_TRUE(d->wait_for(ENDED, 2));
    EXPECT_EQ(d->count(done_line("from 2:5020/1@fidonet", "OK")), 1);
    EXPECT_FALSE(path_exists(flag));
    EXPECT_TRUE(d->busy_flags().empty());
}

TEST_F(Session, FlagOfAnotherProcessMakesTheAddressBusy)
{
    start();
    const std::string flag = d->base_path(5020, 2) + ".bsy";
    norvd_test::write_file(flag, "1\n");
    peer p;
    ASSERT_TRUE(open_session(p, *d));
    ASSERT_TRUE(p.send_greeting("2:5020/2@fidonet", "NDA"));
    std::string digest;
    ASSERT_TRUE(p.cram_answer("md5pass", digest));
    ASSERT_TRUE(p.send_command(M_PWD, digest));
    peer_block b;
    ASSERT_EQ(p.expect_command(M_BSY, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
    EXPECT_EQ(b.text, "No AKAs in common domains or all AKAs are busy");
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(d->count("addr: 2:5020/2@fidonet (n/a or busy)"), 1);
    // Not ours, so left alone.
    EXPECT_EQ(norvd_test::read_file(flag), "1\n");
}

struct crypt_case {
    const char* name;
    std::vector<std::string> switches;
    pwd_kind kind;
    bool encrypted;
    const char* log;  // a line the daemon logs, or ""
};

TEST_F(Session, TrafficEncryption)
{
    const crypt_case cases[] = {
        {"cram", {}, pwd_kind::cram, true, "session in CRYPT mode"},
        {"plain", {}, pwd_kind::plain, false, "Crypt allowed only with MD5 authorization"},
        {"-r", {"-r"}, pwd_kind::cram, false, ""},
        {"-m", {"-m"}, pwd_kind::plain, false, ""},
    };
    for (const crypt_case& c : cases) {
        SCOPED_TRACE(c.name);
        start({"", c.switches});
        peer p;
        ASSERT_TRUE(open_session(p, *d));
        peer_block ok;
        ASSERT_EQ(present(p, "2:5020/1@fidonet", c.kind, "secret", ok, " CRYPT"), peer_status::ok)
            << ok.type << " " << ok.text;
        EXPECT_EQ(ok.text, "secure");
        // The answer to CRYPT and M_OK itself come in clear.
        EXPECT_EQ(p.remote_option("CRYPT"), c.encrypted);
        if (c.encrypted) p.start_cipher("secret", true);
        // Each side must read the other's M_EOB: in cipher from here on
        // when encrypted, in clear otherwise.
        empty_batch(p);
        ASSERT_TRUE(d->wait_for("done ("));
        EXPECT_EQ(d->count(done_line("from 2:5020/1@fidonet", "OK")), 1);
        EXPECT_EQ(d->count("session in CRYPT mode"), c.encrypted ? 1 : 0);
        if (c.log[0]) {
            EXPECT_GE(d->count(c.log), 1);
        } else {
            EXPECT_EQ(d->count("Crypt allowed only with MD5 authorization"), 0);
        }
    }
}

// The id of a process that has just ended, which no process answers to.
int gone_pid()
{
    int64_t pid = os_spawn("/bin/true", {}, {}, "", "", "");
    if (pid > 0) os_wait_process(pid, -1, nullptr);
    return (int)pid;
}

struct signal_case {
    int code;
    const char* message;
};

TEST_F(Session, ConsoleSignalsEndThroughTheExitFunction)
{
    const signal_case cases[] = {
        {0, "Interrupted by keyboard"},
        {1, "Interrupted by keyboard"},
        {6, "Interrupted by Shutdown"},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.message);
        d = std::make_unique<test_daemon>(daemon_setup{"loglevel 8\n", {}});
        // A pid file left behind by an earlier run is replaced.
        norvd_test::write_file(d->pid_path(), std::to_string(gone_pid()) + "\n");
        ASSERT_TRUE(d->start()) << d->console();
        EXPECT_NE(d->log_text().find("unexpected pid_file: " + d->pid_path() + ": unlinked"),
                  std::string::npos);
        EXPECT_EQ(norvd_test::read_file(d->pid_path()), std::to_string(d->pid()) + "\n");

        EXPECT_EQ(d->stop(c.code), 0);
        const std::string n = std::to_string(c.code);
        EXPECT_EQ(d->count("SigHandlerExit(" + n + ")"), 1);
        EXPECT_EQ(d->count("SigHandler(" + n + ")"), 1);
        EXPECT_EQ(d->count(c.message), 1);
        EXPECT_EQ(d->count("exitfunc()"), 1);
        EXPECT_EQ(d->count("Closing socket # "), 1);
        EXPECT_FALSE(path_exists(d->pid_path()));
        for (const norvd_test::log_line& l : d->log()) {
            if (l.message == c.message) {
                EXPECT_EQ(l.mark, '?');
            }
        }
    }
}

TEST_F(Session, InterruptDuringASessionReleasesEverything)
{
    start();
    const std::string flag = d->base_path(5020, 1) + ".bsy";
    peer p;
    peer_block ok;
    ASSERT_TRUE(open_session(p, *d));
    ASSERT_EQ(present(p, "2:5020/1@fidonet", pwd_kind::plain, "secret", ok), peer_status::ok);
    ASSERT_TRUE(path_exists(flag));
    ASSERT_TRUE(path_exists(d->pid_path()));

    EXPECT_EQ(d->stop(0), 0);
    EXPECT_NE(p.wait_closed(WAIT_MS), peer_status::timeout);
    EXPECT_EQ(d->count("Interrupted by keyboard"), 1);
    EXPECT_EQ(d->count(done_line("from 2:5020/1@fidonet", "failed")), 1);
    EXPECT_FALSE(path_exists(flag));
    EXPECT_TRUE(d->busy_flags().empty());
    EXPECT_FALSE(path_exists(d->pid_path()));
}

TEST_F(Session, FiftyConcurrentSessions)
{
    const int N = 50;
    // The callers all come from 127.0.0.1, as from fifty addresses.
    start({"maxpending-per-ip 0\n", {}});
    std::vector<std::unique_ptr<peer>> peers;
    auto addr = [](int i) { return "2:5020/" + std::to_string(1000 + i) + "@fidonet"; };
    // Each caller waits for its greeting before the next one dials, so the
    // listen backlog never overflows into the system's connect retries.
    for (int i = 0; i < N; i++) {
        peers.push_back(std::make_unique<peer>());
        ASSERT_TRUE(open_session(*peers[i], *d)) << i;
    }
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(peers[i]->send_greeting(addr(i), "NDA")) << i;
        ASSERT_TRUE(peers[i]->send_command(M_PWD, "-")) << i;
    }
    for (int i = 0; i < N; i++) {
        peer_block ok;
        ASSERT_EQ(peers[i]->expect_command(M_OK, ok, WAIT_MS), peer_status::ok) << i;
        EXPECT_EQ(ok.text, "non-secure");
    }
    // All of them in session at once, each holding its own flag.
    EXPECT_EQ(d->busy_flags().size(), (size_t)N);
    for (int i = 0; i < N; i++) ASSERT_TRUE(peers[i]->send_command(M_EOB, "")) << i;
    for (int i = 0; i < N; i++) {
        peer_block eob;
        ASSERT_EQ(peers[i]->expect_command(M_EOB, eob, WAIT_MS), peer_status::ok) << i;
        EXPECT_EQ(peers[i]->wait_closed(WAIT_MS), peer_status::closed) << i;
    }
    ASSERT_TRUE(d->wait_for(ENDED, N));
    for (int i = 0; i < N; i++) EXPECT_EQ(d->count(done_line("from " + addr(i), "OK")), 1) << i;
    EXPECT_EQ(d->count("incoming from "), N);
    EXPECT_TRUE(d->busy_flags().empty());
}

// A command block on the wire: header with the command bit, type, text.
std::string raw_command(int type, const std::string& text, size_t announced)
{
    std::string b;
    b += (char)(0x80 | ((announced >> 8) & 0x7f));
    b += (char)(announced & 0xff);
    b += (char)type;
    return b + text;
}

// Greeting, "-" and M_OK of an unlisted caller on an open connection.
void finish_ordinary(peer& p, const std::string& addr)
{
    peer_block ok;
    ASSERT_EQ(present(p, addr, pwd_kind::plain, "-", ok), peer_status::ok) << ok.type << " " << ok.text;
    empty_batch(p);
}

struct hostile_case {
    const char* name;
    void (*act)(peer& p);
    const char* log;   // a line the daemon logs
    const char* done;  // its done line
};

TEST_F(Session, HostileInputEndsOnlyThatSession)
{
    const hostile_case cases[] = {
        {"garbage", [](peer& p) {
             ASSERT_TRUE(p.send_raw("GET / HTTP/1.0\r\n\r\n\x01\xfe garbage"));
             p.close();
         },
         "recv: connection closed by foreign host", "done (?, failed, S/R: 0/0 (0/0 bytes))"},
        {"announces 32767 bytes", [](peer& p) {
             ASSERT_TRUE(p.send_raw("\xff\xff"));
             p.close();
         },
         "recv: connection closed by foreign host", "done (?, failed, S/R: 0/0 (0/0 bytes))"},
        {"thousands of addresses", [](peer& p) {
             std::string addrs;
             for (int i = 1000; i < 3500; i++) addrs += "2:1/" + std::to_string(i) + " ";
             peer_block ok;
             // Each address is a flag file and an outbound look-up: allow
             // slow (instrumented) builds their time.
             ASSERT_EQ(present(p, addrs, pwd_kind::plain, "-", ok, "", 120000), peer_status::ok)
                 << ok.type << " " << ok.text;
             EXPECT_EQ(ok.text, "non-secure");
             p.close();
         },
         // Only the first 256 are taken.
         "addr: 2:1/1255@fidonet", "done (from 2:1/1000@fidonet, failed, S/R: 0/0 (0/0 bytes))"},
        {"unparsable address", [](peer& p) {
             ASSERT_TRUE(p.send_greeting("2:5020/x@fidonet", "NDA"));
             peer_block b;
             ASSERT_EQ(p.expect_command(M_ERR, b, WAIT_MS), peer_status::ok) << b.type;
             EXPECT_EQ(b.text, "Bad address");
             EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
         },
         "remote passed bad address: `2:5020/x@fidonet'", "done (?, failed, S/R: 0/0 (0/0 bytes))"},
        {"zero-length command", [](peer& p) {
             ASSERT_TRUE(p.send_raw(std::string("\x80\x00", 2)));
             finish_ordinary(p, "2:5020/77@fidonet");
         },
         "zero length command from remote (must be at least 1)",
         "done (from 2:5020/77@fidonet, OK, S/R: 0/0 (0/0 bytes))"},
        {"type 0xFF", [](peer& p) {
             ASSERT_TRUE(p.send_raw(raw_command(0xff, "", 1)));
             finish_ordinary(p, "2:5020/77@fidonet");
         },
         "unknown msg type from remote: 255", "done (from 2:5020/77@fidonet, OK, S/R: 0/0 (0/0 bytes))"},
        {"nothing at all", [](peer& p) { p.close(); },
         "recv: connection closed by foreign host", "done (?, failed, S/R: 0/0 (0/0 bytes))"},
        {"vanishing mid-block", [](peer& p) {
             ASSERT_TRUE(p.send_greeting("2:5020/78@fidonet", "NDA"));
             ASSERT_TRUE(p.send_raw(raw_command(M_PWD, "only part", 100)));
             p.abort();
         },
         "addr: 2:5020/78@fidonet", "done (from 2:5020/78@fidonet, failed, S/R: 0/0 (0/0 bytes))"},
    };
    start();
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            peer p;
            ASSERT_TRUE(open_session(p, *d));
            c.act(p);
        }
        ASSERT_TRUE(d->wait_for(ENDED, 1, 120000));
        EXPECT_GE(d->count(c.log), 1);
        EXPECT_EQ(d->count(c.done), 1);
        EXPECT_TRUE(d->busy_flags().empty());
        ASSERT_TRUE(d->running());
        // The next caller is served as usual.
        d->rebase();
        EXPECT_TRUE(plain_session(*d, "2:5020/79@fidonet"));
        ASSERT_TRUE(d->wait_for("done ("));
        EXPECT_EQ(d->count(done_line("from 2:5020/79@fidonet", "OK")), 1);
        d->rebase();
    }
}

TEST_F(Session, ReloadListensOnTheNewPort)
{
    start({"rescan-delay 1\n", {"-C"}});
    const uint16_t old_port = d->port();
    const uint16_t new_port = norvd_test::free_port();
    ASSERT_NE(new_port, 0);
    d->reconfigure(new_port, "rescan-delay 1\n");
    ASSERT_TRUE(d->wait_for(d->conf_path() + " changed! Reloading configuration..."));
    uint64_t deadline = os_monotonic_ms() + WAIT_MS;
    while (!norvd_test::can_connect(new_port) && os_monotonic_ms() < deadline)
        os_sleep_ms(10); // poll interval
    d->rebase();
    EXPECT_TRUE(plain_session(*d, "2:5020/80@fidonet"));
    EXPECT_FALSE(norvd_test::can_connect(old_port));
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(d->count(done_line("from 2:5020/80@fidonet", "OK")), 1);
}

TEST_F(Session, FileFromTheCallerIsStoredAndCounted)
{
    start();
    const std::string content = "Hello, secure inbound!\n";
    peer p;
    peer_block ok;
    ASSERT_TRUE(open_session(p, *d));
    ASSERT_EQ(present(p, "2:5020/1@fidonet", pwd_kind::plain, "secret", ok), peer_status::ok);
    ASSERT_TRUE(p.send_file("hello.txt", content, 1700000000));
    ASSERT_TRUE(p.send_command(M_EOB, ""));
    // The daemon's M_GOT and its M_EOB, in either order.
    bool got = false, eob = false;
    while (!(got && eob)) {
        peer_block b;
        ASSERT_EQ(p.recv_block(b, WAIT_MS), peer_status::ok);
        ASSERT_TRUE(b.is_cmd) << b.text;
        if (b.type == M_GOT) {
            EXPECT_EQ(b.text, "hello.txt " + std::to_string(content.size()) + " 1700000000");
            got = true;
        } else {
            ASSERT_EQ(b.type, M_EOB) << b.text;
            eob = true;
        }
    }
    // Files went by, so a second, empty batch ends the session.
    empty_batch(p);
    ASSERT_TRUE(d->wait_for(ENDED));
    EXPECT_EQ(d->count("done (from 2:5020/1@fidonet, OK, S/R: 0/1 (0/" +
                       std::to_string(content.size()) + " bytes))"),
              1);
    EXPECT_EQ(norvd_test::read_file(d->dir() + "/in/hello.txt"), content);
    EXPECT_FALSE(path_exists(d->dir() + "/insec/hello.txt"));
}

TEST_F(Session, BindaddrRestrictsTheListeningAddress)
{
    // 127.0.0.2 is a local address too, but not the one bound.
    start();
    EXPECT_FALSE(norvd_test::can_connect(d->port(), "127.0.0.2"));
    d = nullptr;
    start({"", {}, ""});
    ASSERT_TRUE(norvd_test::can_connect(d->port(), "127.0.0.2"));
    ASSERT_TRUE(d->wait_for(ENDED));
}

} // namespace
