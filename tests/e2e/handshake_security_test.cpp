// The handshake against a hostile caller, on the real daemon: digests and
// passwords that must not open a protected session, messages out of order,
// a caller that claims a protected node's address and stays silent, address
// lists that would use up descriptors, directories or CPU, and remote text
// that must reach the log and the console only in printable form.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys.h"
#include "protocol/cram.h"
#include "protocol/md5.h"
#include "support/cram_digest.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::test_daemon;
using namespace norvp_test;

const int WAIT_MS = 10000;
const char* const ENDED = "downing server...";

bool open_session(peer& p, const test_daemon& d)
{
    return p.connect(d.port(), WAIT_MS) && p.collect_greeting(WAIT_MS) == peer_status::ok;
}

// The daemon's challenge from its greeting.
bool daemon_challenge(const peer& p, challenge& ch)
{
    const std::string* opt = p.find_nul("OPT CRAM-MD5-");
    return opt && parse_challenge(opt->c_str() + 4, ch) == 1;
}

// Every file below dir, as paths relative to it.
std::vector<std::string> tree(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

class HandshakeSecurity : public norvd_test::daemon_fixture<> {};

struct empty_key_case {
    const char* adr;
    const char* key;   // the key of the digest sent, or null for a plain password
    const char* plain; // the plain password when key is null
};

// Two nodes with different passwords make the password in force empty; no
// answer may then open the session, least of all a digest keyed with it.
TEST_F(HandshakeSecurity, InconsistentPasswordsOpenNoSession)
{
    const empty_key_case cases[] = {
        {"2:5020/12@fidonet 2:5020/14@fidonet 2:5020/16@fidonet", "", nullptr},
        {"2:5020/14@fidonet 2:5020/12@fidonet 2:5020/16@fidonet", "", nullptr},
        {"2:5020/16@fidonet 2:5020/12@fidonet 2:5020/14@fidonet", "", nullptr},
        {"2:5020/12@fidonet 2:5020/15@fidonet 2:5020/14@fidonet", "", nullptr},
        {"2:5020/12@fidonet 2:5020/14@fidonet", "aaasecret", nullptr},
        {"2:5020/12@fidonet 2:5020/14@fidonet", "bbbsecret", nullptr},
        {"2:5020/12@fidonet 2:5020/14@fidonet", nullptr, ""},
        {"2:5020/12@fidonet 2:5020/14@fidonet", nullptr, "aaasecret"},
        {"2:5020/12@fidonet 2:5020/14@fidonet", nullptr, "-"},
    };
    start({"node 2:5020/12 - aaasecret\nnode 2:5020/14 - bbbsecret\nnode 2:5020/15\n", {}});
    for (const empty_key_case& c : cases) {
        SCOPED_TRACE(std::string(c.adr) + " / " + (c.key ? "digest of " + std::string(c.key)
                                                          : "plain " + std::string(c.plain)));
        peer p;
        ASSERT_TRUE(open_session(p, *d));
        challenge ch;
        ASSERT_TRUE(daemon_challenge(p, ch));
        ASSERT_TRUE(p.send_greeting(c.adr, "NDA"));
        ASSERT_TRUE(p.send_command(M_PWD, c.key ? cram_answer(ch, c.key) : c.plain));
        peer_block b;
        ASSERT_EQ(p.expect_command(M_ERR, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
        EXPECT_EQ(b.text, "Bad password");
        EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
        ASSERT_TRUE(d->wait_for(ENDED));
        EXPECT_GE(d->count("inconsistent pwd settings for this node"), 1);
        EXPECT_EQ(d->count("incorrect password"), 1);
        EXPECT_EQ(d->count("pwd protected session"), 0);
        EXPECT_TRUE(d->busy_flags().empty());
        d->rebase();
    }
}

TEST_F(HandshakeSecurity, PasswordBeforeAddressesEndsTheSession)
{
    for (const char* pwd : {"-", "secret"}) {
        SCOPED_TRACE(pwd);
        start();
        peer p;
        ASSERT_TRUE(open_session(p, *d));
        ASSERT_TRUE(p.send_command(M_PWD, pwd));
        peer_block b;
        ASSERT_EQ(p.expect_command(M_ERR, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
        EXPECT_EQ(b.text, "M_PWD before M_ADR");
        // Whatever follows is not taken any more.
        p.send_greeting("2:5020/1@fidonet", "NDA");
        p.send_file("late.txt", "must not arrive", 1700000000);
        p.send_command(M_EOB, "");
        EXPECT_NE(p.wait_closed(WAIT_MS), peer_status::timeout);
        ASSERT_TRUE(d->wait_for(ENDED));
        EXPECT_EQ(d->count("M_PWD before M_ADR from the remote"), 1);
        EXPECT_EQ(d->count("done (?, failed, S/R: 0/0 (0/0 bytes))"), 1);
        EXPECT_TRUE(tree(d->dir() + "/in").empty());
        EXPECT_TRUE(tree(d->dir() + "/insec").empty());
        EXPECT_TRUE(d->busy_flags().empty());
    }
}

// A caller presenting a protected node's address but no password holds no
// flag: the real node is served meanwhile, and the caller is not.
TEST_F(HandshakeSecurity, SilentImpostorDoesNotLockOutTheRealNode)
{
    start();
    const std::string flag = d->base_path(5020, 1) + ".bsy";
    peer impostor;
    ASSERT_TRUE(open_session(impostor, *d));
    ASSERT_TRUE(impostor.send_greeting("2:5020/1@fidonet 2:5020/77@fidonet", "NDA"));
    ASSERT_TRUE(d->wait_for("addr: 2:5020/77@fidonet"));
    EXPECT_FALSE(path_exists(flag));

    peer real;
    ASSERT_TRUE(open_session(real, *d));
    ASSERT_TRUE(real.send_greeting("2:5020/1@fidonet", "NDA"));
    ASSERT_TRUE(real.send_command(M_PWD, "secret"));
    peer_block ok;
    ASSERT_EQ(real.expect_command(M_OK, ok, WAIT_MS), peer_status::ok) << ok.type << " " << ok.text;
    EXPECT_EQ(ok.text, "secure");
    EXPECT_TRUE(path_exists(flag));

    // The impostor guessing now gets the answer a wrong password gets.
    ASSERT_TRUE(impostor.send_command(M_PWD, "guess"));
    peer_block err;
    ASSERT_EQ(impostor.expect_command(M_ERR, err, WAIT_MS), peer_status::ok) << err.type;
    EXPECT_EQ(err.text, "Bad password");
    EXPECT_EQ(impostor.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for(ENDED));
    EXPECT_TRUE(path_exists(flag));

    ASSERT_TRUE(real.send_command(M_EOB, ""));
    peer_block eob;
    ASSERT_EQ(real.expect_command(M_EOB, eob, WAIT_MS), peer_status::ok);
    EXPECT_EQ(real.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for(ENDED, 2));
    EXPECT_EQ(d->count("done (from 2:5020/1@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
    EXPECT_EQ(d->count("got M_BSY"), 0);
    EXPECT_TRUE(d->busy_flags().empty());
}

// Open descriptors of the daemon, where the system shows them.
int open_descriptors(int64_t pid)
{
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

TEST_F(HandshakeSecurity, LongAddressListIsCutAndHoldsNoDescriptors)
{
    if (!path_exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to count descriptors";
    start();
    const int idle = open_descriptors(d->pid());
    std::string addrs;
    for (int i = 1000; i < 1300; i++) addrs += "2:1/" + std::to_string(i) + " ";
    peer p;
    ASSERT_TRUE(open_session(p, *d));
    ASSERT_TRUE(p.send_greeting(addrs, "NDA"));
    ASSERT_TRUE(p.send_command(M_PWD, "-"));
    peer_block ok;
    ASSERT_EQ(p.expect_command(M_OK, ok, 60000), peer_status::ok) << ok.type << " " << ok.text;
    EXPECT_EQ(ok.text, "non-secure");
    EXPECT_EQ(d->count("remote passed 300 addresses, 44 of them dropped"), 1);
    EXPECT_EQ(d->count("addr: 2:1/"), 256);
    EXPECT_EQ(d->count("addr: 2:1/1255@fidonet"), 1);
    EXPECT_EQ(d->count("addr: 2:1/1256@fidonet"), 0);
    EXPECT_EQ(d->busy_flags().size(), 256u);
    // 256 flags held, and not one descriptor for them (a few for the session).
    EXPECT_LT(open_descriptors(d->pid()), idle + 16);
    ASSERT_TRUE(p.send_command(M_EOB, ""));
    peer_block eob;
    ASSERT_EQ(p.expect_command(M_EOB, eob, WAIT_MS), peer_status::ok);
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for(ENDED));
    EXPECT_TRUE(d->busy_flags().empty());
}

TEST_F(HandshakeSecurity, MadeUpAddressesLeaveNoDirectories)
{
    start();
    const std::vector<std::string> before = tree(d->dir());
    peer p;
    ASSERT_TRUE(open_session(p, *d));
    ASSERT_TRUE(p.send_greeting("3:1/1@fidonet 4:5/6.7@fidonet 2:5020/77.3@fidonet 2:5020/78",
                                "NDA"));
    ASSERT_TRUE(p.send_command(M_PWD, "-"));
    peer_block ok;
    ASSERT_EQ(p.expect_command(M_OK, ok, WAIT_MS), peer_status::ok) << ok.type << " " << ok.text;
    // Unknown addresses outside the domain's zone get no zone directory
    // and so no flag; a point's directory is made for its flag ...
    EXPECT_EQ(d->count("addr: 3:1/1@fidonet (n/a or busy)"), 1);
    EXPECT_EQ(d->count("addr: 4:5/6.7@fidonet (n/a or busy)"), 1);
    EXPECT_FALSE(path_exists(d->outbound() + ".003"));
    EXPECT_FALSE(path_exists(d->outbound() + ".004"));
    EXPECT_TRUE(path_exists(d->outbound() + "/139c004d.pnt/00000003.bsy"));
    ASSERT_TRUE(p.send_command(M_EOB, ""));
    peer_block eob;
    ASSERT_EQ(p.expect_command(M_EOB, eob, WAIT_MS), peer_status::ok);
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for(ENDED));
    EXPECT_EQ(d->count("done (from 2:5020/77.3@fidonet, OK, S/R: 0/0 (0/0 bytes))"), 1);
    // ... and goes with it.
    std::vector<std::string> after = tree(d->dir());
    std::erase_if(after, [](const std::string& f) { return f == "norvd.log"; });
    std::vector<std::string> want = before;
    std::erase_if(want, [](const std::string& f) { return f == "norvd.log"; });
    EXPECT_EQ(after, want);
}

TEST_F(HandshakeSecurity, LongOptionLinesAreReadOnce)
{
    start();
    std::string many_a = "OPT", many_nr = "OPT";
    while (many_a.size() < 32000) many_a += " A";
    while (many_nr.size() < 32000) many_nr += " NR";
    peer p;
    ASSERT_TRUE(open_session(p, *d));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(p.send_command(M_NUL, many_a));
    ASSERT_TRUE(p.send_command(M_NUL, many_nr));
    ASSERT_TRUE(p.send_greeting("2:5020/77@fidonet", "NDA"));
    ASSERT_TRUE(p.send_command(M_PWD, "-"));
    peer_block ok;
    ASSERT_EQ(p.expect_command(M_OK, ok, WAIT_MS), peer_status::ok) << ok.type << " " << ok.text;
    // An option repeated ten thousand times is one option, logged once.
    EXPECT_EQ(d->count("Remote requests NR mode"), 1);
    ASSERT_TRUE(p.send_command(M_EOB, ""));
    peer_block eob;
    ASSERT_EQ(p.expect_command(M_EOB, eob, WAIT_MS), peer_status::ok);
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
}

// Bytes that move a terminal, end or start a line, or are not text; a
// line is cut at its NUL. NAME is one word of the kind.
const std::string HOSTILE = std::string("<\x1b[2J\r\nFORGED line\x7f\x80\xc3\xa9\xff") + '\0' + "tail>";
const std::string SHOWN = "<\\x1b[2J\\x0d\\x0aFORGED line\\x7f\\x80\\xc3\\xa9\\xff";
const std::string NAME = "f<\x1b[2J\x01\x7f\x80\xc3\xa9\xff>.txt";
const std::string NAME_SHOWN = "f<\\x1b[2J\\x01\\x7f\\x80\\xc3\\xa9\\xff>.txt";

// What one scenario sends; each puts HOSTILE into one kind of text.
struct text_case {
    const char* name;
    void (*act)(peer& p);
};

// Reads blocks until a command of the type (the daemon's M_EOB may come first).
peer_status await(peer& p, int type, peer_block& b)
{
    for (;;) {
        peer_status st = p.recv_block(b, WAIT_MS);
        if (st != peer_status::ok || (b.is_cmd && b.type == type)) return st;
    }
}

void login(peer& p)
{
    ASSERT_TRUE(p.send_greeting("2:5020/77@fidonet", "NDA"));
    ASSERT_TRUE(p.send_command(M_PWD, "-"));
    peer_block ok;
    ASSERT_EQ(p.expect_command(M_OK, ok, WAIT_MS), peer_status::ok) << ok.type << " " << ok.text;
}

TEST_F(HandshakeSecurity, RemoteTextIsLoggedOnlyInPrintableForm)
{
    const text_case cases[] = {
        {"M_NUL", [](peer& p) {
             for (const char* k : {"SYS ", "ZYZ ", "LOC ", "VER ", "OPT ", "FREQ", "free "})
                 ASSERT_TRUE(p.send_command(M_NUL, k + HOSTILE));
             login(p);
             ASSERT_TRUE(p.send_command(M_EOB, HOSTILE));
         }},
        {"M_ADR", [](peer& p) { ASSERT_TRUE(p.send_greeting("2:5020/77@fidonet " + HOSTILE)); }},
        {"M_ADR domain", [](peer& p) {
             ASSERT_TRUE(p.send_greeting("2:5020/77@fido" + HOSTILE.substr(0, 12)));
         }},
        {"M_FILE", [](peer& p) {
             login(p);
             ASSERT_TRUE(p.send_file(NAME, "data", 1700000000));
             peer_block got;
             ASSERT_EQ(await(p, M_GOT, got), peer_status::ok);
             ASSERT_TRUE(p.send_command(M_FILE, NAME + " 4 " + NAME + " 0"));
         }},
        {"M_GOT M_SKIP M_GET", [](peer& p) {
             login(p);
             const std::string& name = NAME;
             // Answers to nothing we sent, with a time out of range; the
             // M_GET ends the session.
             const std::string big = " 10 99999999999999999999999";
             ASSERT_TRUE(p.send_command(M_GOT, name + big));
             ASSERT_TRUE(p.send_command(M_SKIP, name + big));
             ASSERT_TRUE(p.send_command(M_GET, name + big + " 0"));
         }},
        {"M_ERR", [](peer& p) { ASSERT_TRUE(p.send_command(M_ERR, HOSTILE)); }},
        {"M_BSY", [](peer& p) {
             login(p);
             ASSERT_TRUE(p.send_command(M_BSY, HOSTILE));
         }},
    };
    start({"percents\n", {}});
    int n = 0;
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            peer p;
            ASSERT_TRUE(open_session(p, *d));
            c.act(p);
            p.wait_closed(WAIT_MS);
        }
        ASSERT_TRUE(d->wait_for(ENDED, ++n));
        ASSERT_TRUE(d->running());
    }
    // The texts did reach the log, in printable form.
    for (const std::string& line :
         {"SYS " + SHOWN, "rcvd msg EOB " + SHOWN, "rerror: " + SHOWN,
          "got M_BSY: " + SHOWN, "remote passed bad address: `2:5020/77@fidonet " + SHOWN,
          "receiving " + NAME_SHOWN + " (4 byte(s), off 0)", "rcvd: " + NAME_SHOWN + " (4, ",
          "M_FILE: bad time (M_FILE \"" + NAME_SHOWN, "unexpected M_GET for " + NAME_SHOWN}) {
        EXPECT_GE(d->count(line), 1) << line;
    }
    for (const char* type : {"M_GOT", "M_SKIP", "M_GET"}) {
        EXPECT_NE(d->log_text().find(std::string("! (") + type + " \"" + NAME_SHOWN + " 10 "),
                  std::string::npos)
            << type;
    }
    // The progress line of the file is on the console too (standard error is
    // no terminal here: plain lines, no carriage return anywhere).
    EXPECT_NE(d->console().find("rcvd " + NAME_SHOWN + ": 4/4 bytes"), std::string::npos)
        << d->console();
    const std::string texts[] = {d->log_text(), d->console()};
    for (const std::string& where : texts) {
        for (char ch : where) {
            unsigned char u = (unsigned char)ch;
            ASSERT_FALSE(u == 0x1b || u == '\r' || u == 0 || u == 0x7f ||
                         u >= 0x80)
                << "raw byte " << (int)u << " in\n" << where;
        }
        size_t at = 0;
        while ((at = where.find("FORGED", at)) != std::string::npos) {
            EXPECT_EQ(where.compare(at - 4, 4, "\\x0a"), 0) << "a forged line start in\n" << where;
            at++;
        }
    }
}

} // namespace
