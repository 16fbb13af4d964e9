// External programs, end to end: the real daemon receives files from the
// scripted peer and raises flags and runs the small recording scripts of
// tests/e2e/scripts; received names built to break out of a command line;
// file requests answered by a request processor through SRIF files; bad
// response lists; and the binary log and history records of finished
// sessions, decoded byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/proc_stat.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000000;
const std::string SCRIPTS = std::string(NORVD_SOURCE_DIR) + "/tests/e2e/scripts";

std::string sh(const std::string& script) { return "/bin/sh " + SCRIPTS + "/" + script; }

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> v;
    std::istringstream in(read_file(path));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// Polls until the file has n lines.
bool wait_lines(const std::string& path, size_t n, int timeout_ms = XFER_WAIT_MS)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    while (lines_of(path).size() < n) {
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(10); // poll interval
    }
    return true;
}

// Children of pid that have ended and were not reaped.
int zombies_of(long pid)
{
    int n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        proc_info p;
        if (proc_stat(std::stol(name), &p) && p.ppid == pid && p.state == 'Z') n++;
    }
    return n;
}

// What a script saw of its open files: it looked at some, none a socket.
void expect_no_sockets(const std::string& fds_file)
{
    std::vector<std::string> lines = lines_of(fds_file);
    ASSERT_FALSE(lines.empty()) << fds_file;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.rfind("checked ", 0), 0u) << fds_file << ": " << l;
        if (l.rfind("checked ", 0) == 0) {
            EXPECT_GE(std::stoi(l.substr(8)), 3) << l;
        }
    }
}

// Ends a process the test caused to be started, whatever happens.
struct kill_at_exit {
    long pid = 0;
    ~kill_at_exit()
    {
        if (pid > 0) os_signal_process(pid, 9);
    }
};

class Exec : public ::testing::Test {
protected:
    void start(const std::string& extra)
    {
        d = std::make_unique<test_daemon>(daemon_setup{extra, {}});
        fs::create_directories(d->dir() + "/flags");
        fs::create_directories(d->dir() + "/files");
        ASSERT_TRUE(d->start()) << d->console();
    }
    void TearDown() override
    {
        if (HasFailure() && d) std::printf("--- daemon log ---\n%s", d->log_text().c_str());
    }
    std::string at(const std::string& rel) const { return d->dir() + "/" + rel; }
    peer_block offer(remote& r, const std::string& name, const std::string& content)
    {
        peer_block b;
        EXPECT_TRUE(r.p.send_file(name, content, T0));
        EXPECT_EQ(r.next_answer(b), peer_status::ok) << name;
        return b;
    }
    void end_ok(remote& r, const std::string& addr)
    {
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from " + addr + ", OK"));
    }
    std::unique_ptr<test_daemon> d;
};

// The daemon runs with its tree as working directory: relative paths in
// the configuration land there.
TEST_F(Exec, ReceivedPacketsRaiseFlagsAndRunCommands)
{
    start("flag !flags/now.flg *.pkt\n"
          "flag flags/later.flg *.pkt\n"
          "exec \"!" + sh("record.sh") + " imm.log *F *A *P *L *H\" *.pkt\n"
          "exec \"" + sh("record.sh") + " delayed.log *F *a *A1 *P *L *H\" *.pkt\n"
          "exec \"!@" + sh("hang.sh") + " hang.pid\" */0000abcd.pkt\n");
    kill_at_exit hang;
    const std::string in = d->dir() + "/in";

    remote r;
    ASSERT_TRUE(r.login(*d));
    const std::string first = "[" + in + "/0000abcd.pkt][2:5020/1@fidonet][1][1][127.0.0.1]";
    const std::string second = "[" + in + "/0000abce.pkt][2:5020/1@fidonet][1][1][127.0.0.1]";
    // Immediate rules are done before the file is confirmed.
    EXPECT_EQ(offer(r, "0000abcd.pkt", pattern(200, 1)).type, M_GOT);
    EXPECT_TRUE(path_exists(at("flags/now.flg")));
    EXPECT_EQ(lines_of(at("imm.log")), std::vector<std::string>{first});
    EXPECT_EQ(offer(r, "0000abce.pkt", pattern(300, 2)).type, M_GOT);
    EXPECT_EQ(lines_of(at("imm.log")), (std::vector<std::string>{first, second}));
    // The "@" command was started and never ends, yet the session goes on.
    ASSERT_TRUE(wait_path(at("hang.pid")));
    hang.pid = std::stol(read_file(at("hang.pid")));
    // Delayed ones wait for the end of the session.
    EXPECT_FALSE(path_exists(at("flags/later.flg")));
    EXPECT_FALSE(path_exists(at("delayed.log")));
    end_ok(r, "2:5020/1@fidonet");

    ASSERT_TRUE(wait_lines(at("delayed.log"), 2));
    ASSERT_TRUE(d->wait_for("rc=0", 4));
    // Newest first; *A1 of a remote with one address is "-".
    EXPECT_EQ(lines_of(at("delayed.log")),
              (std::vector<std::string>{
                  "[" + in + "/0000abce.pkt][2:5020/1@fidonet][-][1][1][127.0.0.1]",
                  "[" + in + "/0000abcd.pkt][2:5020/1@fidonet][-][1][1][127.0.0.1]"}));
    EXPECT_TRUE(path_exists(at("flags/later.flg")));
    EXPECT_EQ(d->count("Creating flags/later.flg"), 1);
    EXPECT_EQ(d->count("Running /bin/sh "), 2);
    EXPECT_EQ(d->count("got *.pkt, creating flags/now.flg"), 2);
    EXPECT_EQ(d->count("got *.pkt, delayed creating flags/later.flg"), 2);

    // Nobody's child is left unreaped; the never-ending command lives on
    // in a session of its own, not as the daemon's child.
    EXPECT_EQ(zombies_of(d->pid()), 0);
    proc_info hp, dp;
    ASSERT_TRUE(proc_stat(hang.pid, &hp));
    ASSERT_TRUE(proc_stat(d->pid(), &dp));
    EXPECT_NE(hp.state, 'Z');
    EXPECT_NE(hp.ppid, d->pid());
    EXPECT_NE(hp.sid, dp.sid);
    // No command held the session's socket.
    expect_no_sockets(at("imm.log.fds"));
    expect_no_sockets(at("delayed.log.fds"));
    expect_no_sockets(at("hang.pid.fds"));

    // An unprotected, unlisted remote.
    remote u;
    ASSERT_TRUE(u.login(*d, "2:5020/50@fidonet", "-"));
    EXPECT_EQ(offer(u, "0000abcf.pkt", pattern(100, 3)).type, M_GOT);
    EXPECT_EQ(lines_of(at("imm.log")).back(),
              "[" + d->dir() + "/insec/0000abcf.pkt][2:5020/50@fidonet][0][0][127.0.0.1]");
    end_ok(u, "2:5020/50@fidonet");
    EXPECT_TRUE(d->running());
}

// Names made to leave a command line: the commands that use the name are
// refused, nothing they carry runs, and commands without the name still run.
TEST_F(Exec, InjectedNamesNeverReachTheShell)
{
    start("exec \"!" + sh("record.sh") + " inj.log F *F\" *\n"
          "exec \"!" + sh("record.sh") + " inj.log N *N\" *\n"
          "exec \"" + sh("record.sh") + " inj.log D *F\" *\n"
          "exec \"!" + sh("record.sh") + " inj.log plain *A *H\" *\n");
    // As announced on the wire, where a space is written \x20.
    const std::vector<std::string> names = {
        "a;touch\\x20pwned;.pkt",    "$(touch\\x20pwned).pkt",  "`touch\\x20pwned`.pkt",
        "'x';touch\\x20pwned;'.pkt", "\"x\";touch\\x20pwned;\".pkt", "a|touch\\x20pwned",
        "a&touch\\x20pwned&",        "x>pwned",                 "a\\x0atouch\\x20pwned",
        "$(touch${IFS}pwned)",       "a;touch${IFS}pwned",      "a\\x20b.pkt",
    };
    remote r;
    ASSERT_TRUE(r.login(*d));
    for (const std::string& n : names) {
        peer_block b = offer(r, n, "payload of " + n);
        EXPECT_EQ(b.type, M_GOT) << n << ": " << b.text;
    }
    end_ok(r, "2:5020/1@fidonet");
    ASSERT_TRUE(d->wait_for("session closed, quitting..."));

    // Every file was stored, so every rule was looked at.
    EXPECT_EQ(list_files(d->dir() + "/in").size(), names.size());
    EXPECT_EQ(d->count("Security problem. Execution aborted..."), 3 * (int)names.size());
    std::vector<std::string> want(names.size(), "[plain][2:5020/1@fidonet][127.0.0.1]");
    EXPECT_EQ(lines_of(at("inj.log")), want);
    EXPECT_EQ(d->count("Running "), 0);
    for (auto& e : fs::recursive_directory_iterator(d->dir()))
        EXPECT_NE(e.path().filename().string(), "pwned") << e.path();
    EXPECT_FALSE(path_exists(at("pwned")));
}

// A request answered by a processor that reads the SRIF file: the files go
// out in the same session and their predictors decide what is left.
TEST_F(Exec, FileRequestIsAnsweredInTheSameSession)
{
    start("exec \"" + sh("freq.sh") + " *S files\" *.req\n");
    write_file(at("files/keep.txt"), "kept after sending");
    write_file(at("files/delete.txt"), "deleted once sent");
    write_file(at("files/kill.txt"), "deleted at the end");
    const std::string base = d->base_path(5020, 1);
    const std::string in = d->dir() + "/in";

    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(offer(r, "0000abcd.req", "keep.txt\r\ndelete.txt\r\nkill.txt\r\nmissing.txt\r\n").type,
              M_GOT);
    end_ok(r, "2:5020/1@fidonet");

    ASSERT_EQ(r.got.size(), 3u);
    EXPECT_EQ(r.got[0].announced.name, "keep.txt");
    EXPECT_EQ(r.got[0].content, "kept after sending");
    EXPECT_EQ(r.got[1].announced.name, "delete.txt");
    EXPECT_EQ(r.got[1].content, "deleted once sent");
    EXPECT_EQ(r.got[2].announced.name, "kill.txt");
    EXPECT_EQ(r.got[2].content, "deleted at the end");
    EXPECT_TRUE(path_exists(at("files/keep.txt")));
    EXPECT_FALSE(path_exists(at("files/delete.txt")));
    EXPECT_FALSE(path_exists(at("files/kill.txt")));
    EXPECT_FALSE(path_exists(in + "/0000abcd.req"));
    EXPECT_FALSE(path_exists(base + ".srf"));
    EXPECT_FALSE(path_exists(base + ".rsp"));
    // The remote's sysop ("Test Sysop") as one word.
    EXPECT_EQ(read_file(at("srif.seen")), "Sysop Test_Sysop\n"
                                          "AKA 2:5020/1@fidonet\n"
                                          "Baud 115200\n"
                                          "Time -1\n"
                                          "RequestList " + in + "/0000abcd.req\n"
                                          "ResponseList " + base + ".rsp\n"
                                          "RemoteStatus PROTECTED\n"
                                          "SystemStatus LISTED\n"
                                          "CallerID 127.0.0.1\n"
                                          "SessionType OTHER\n");
    EXPECT_EQ(d->count("done (from 2:5020/1@fidonet, OK, S/R: 3/1 ("), 1);

    // An unprotected, unlisted remote: the same answer, told so.
    remote u;
    ASSERT_TRUE(u.login(*d, "2:5020/50@fidonet", "-"));
    EXPECT_EQ(offer(u, "0000abce.req", "keep.txt\n").type, M_GOT);
    end_ok(u, "2:5020/50@fidonet");
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.got[0].content, "kept after sending");
    const std::string seen = read_file(at("srif.seen"));
    EXPECT_NE(seen.find("\nRemoteStatus UNPROTECTED\nSystemStatus UNLISTED\n"), std::string::npos)
        << seen;
    EXPECT_NE(seen.find("\nRequestList " + d->dir() + "/insec/0000abce.req\n"), std::string::npos);
    EXPECT_FALSE(path_exists(d->base_path(5020, 50) + ".rsp"));
}

// Processors that cannot be started or fail, and a response list full of
// bad lines and far too long: logged, capped, and the session goes on.
TEST_F(Exec, BadResponseListsDoNotStopTheSession)
{
    start("exec \"/no/such/freqproc *S\" *.req\n"
          "exec \"" + sh("replay.sh") + " *S nasty.rsp\" *.req\n");
    // Names must differ: a second file of the same name while the first
    // waits for its M_GOT reads to the protocol as "already received".
    auto good = [&](int i) { return at("files/g" + std::to_string(i % 1005) + ".txt"); };
    for (int i = 0; i < 1005; i++) write_file(good(i), "good " + std::to_string(i));
    std::string nasty = "\n"
                        "nopredictor\n"
                        "!" + good(0) + "\n"
                        "+relative.txt\n"
                        "+" + at("files") + "\n"
                        "+" + at("files/missing.zip") + "\n"
                        "+\n"
                        "+" + std::string(400, 'x') + "\n";
    for (int i = 0; i < 10000; i++) nasty += "+" + good(i) + "\n";
    write_file(at("nasty.rsp"), nasty);

    remote r;
    r.hash_only = true;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(offer(r, "0000abcd.req", "g0.txt\n").type, M_GOT);
    end_ok(r, "2:5020/1@fidonet");

    EXPECT_EQ(r.got.size(), 1000u);
    EXPECT_TRUE(d->has("rc=127"));
    EXPECT_TRUE(d->has("rc=3"));
    EXPECT_TRUE(d->has("parse_response: " + d->base_path(5020, 1) + ".rsp: "));
    EXPECT_TRUE(d->has("parse_response: unknown predictor `n', ignored response file `opredictor'"));
    EXPECT_TRUE(d->has("parse_response: unknown predictor `!'"));
    EXPECT_TRUE(d->has("parse_response: `relative.txt' is not a full path, ignored"));
    EXPECT_TRUE(d->has("parse_response: `" + at("files") + "' is not a plain file, ignored"));
    EXPECT_TRUE(d->has("parse_response: " + at("files/missing.zip") + ": "));
    EXPECT_TRUE(d->has("parse_response: overlong line in "));
    EXPECT_TRUE(d->has("parse_response: more than 1000 files in "));
    EXPECT_EQ(r.got.back().announced.name, "g999.txt");
    EXPECT_TRUE(path_exists(good(0)));

    // The daemon carries on with the next caller.
    remote again;
    ASSERT_TRUE(again.login(*d));
    end_ok(again, "2:5020/1@fidonet");
}

uint32_t u16(const std::string& b, size_t off)
{
    return (unsigned char)b[off] | (unsigned char)b[off + 1] << 8;
}
uint32_t u32(const std::string& b, size_t off) { return u16(b, off) | u16(b, off + 2) << 16; }
std::string le16(uint32_t v) { return {char(v & 255), char((v >> 8) & 255)}; }
std::string le32(uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }

// The records after what the file held at from, each size bytes.
std::vector<std::string> records(const std::string& path, size_t from, size_t size)
{
    std::string all = read_file(path);
    std::vector<std::string> v;
    EXPECT_EQ((all.size() - from) % size, 0u) << path;
    for (size_t at = from; at + size <= all.size(); at += size) v.push_back(all.substr(at, size));
    return v;
}

// A time field of a record holds local time (UTC + tzoff here) between the
// two instants: checked, then replaced by the exact expected bytes.
void check_time(std::string& rec, size_t off, int64_t lo, int64_t hi, const char* what)
{
    uint32_t t = u32(rec, off);
    EXPECT_GE(t, (uint32_t)(lo + 3600)) << what;
    EXPECT_LE(t, (uint32_t)(hi + 3600)) << what;
}

TEST_F(Exec, BinaryLogAndHistoryRecords)
{
    peer callee;
    ASSERT_TRUE(callee.listen());
    start("binlog binlog.dat\nfdinhist in.hist\nfdouthist out.hist\ntzoff 3600\n"
          "rescan-delay 1\ncall-delay 1\n"
          "node 2:100/200 127.0.0.1:" + std::to_string(callee.port()) + " -\n");
    const size_t bin0 = read_file(at("binlog.dat")).size();  // the start probe's record
    EXPECT_FALSE(path_exists(at("in.hist")));

    // 1. A good incoming session with a long system name and location.
    const std::string sys = "A system name far longer than thirty-one characters";
    const std::string loc = "A location that also goes on well past thirty-nine characters";
    int64_t t1 = os_time();
    {
        remote r;
        ASSERT_TRUE(r.p.connect(d->port()));
        ASSERT_EQ(r.p.collect_greeting(XFER_WAIT_MS), peer_status::ok);
        const std::vector<std::string> greeting = {"SYS " + sys, "ZYZ Remote Sysop", "LOC " + loc,
                                                   "VER norvp_peer/1.0 norvp/1.1"};
        for (const std::string& l : greeting)
            ASSERT_TRUE(r.p.send_command(M_NUL, l));
        ASSERT_TRUE(r.p.send_command(M_ADR, "2:5020/1@fidonet"));
        ASSERT_TRUE(r.p.send_command(M_PWD, "secret"));
        peer_block ok;
        ASSERT_EQ(r.p.expect_command(M_OK, ok, XFER_WAIT_MS), peer_status::ok);
        EXPECT_EQ(offer(r, "data.bin", pattern(1234, 4)).type, M_GOT);
        end_ok(r, "2:5020/1@fidonet");
    }
    int64_t t2 = os_time();

    // 2. An incoming caller that never says who it is.
    {
        peer p;
        ASSERT_TRUE(p.connect(d->port()));
        ASSERT_EQ(p.collect_greeting(XFER_WAIT_MS), peer_status::ok);
        p.close();
        ASSERT_TRUE(d->wait_for("done (?, failed"));
    }
    int64_t t3 = os_time();

    // 3. A failed call to 2:100/200: a poll makes the daemon call us.
    write_file(d->outbound() + "/006400c8.clo", "");
    ASSERT_TRUE(callee.accept(20000));
    ASSERT_TRUE(callee.send_greeting("2:100/200@fidonet"));
    ASSERT_EQ(callee.collect_greeting(XFER_WAIT_MS), peer_status::ok);
    peer_block pwd;
    ASSERT_EQ(callee.expect_command(M_PWD, pwd, XFER_WAIT_MS), peer_status::ok);
    callee.abort();
    ASSERT_TRUE(d->wait_for("done (to 2:100/200@fidonet, failed"));
    int64_t t4 = os_time();
    EXPECT_EQ(d->stop(), 0);

    std::vector<std::string> bin = records(at("binlog.dat"), bin0, 28);
    ASSERT_EQ(bin.size(), 3u);
    check_time(bin[0], 8, t1, t2, "incoming start");
    EXPECT_LE(u32(bin[0], 12), (uint32_t)(t2 - t1));
    EXPECT_EQ(bin[0].substr(0, 8), le16(2) + le16(5020) + le16(1) + le16(0));
    EXPECT_EQ(bin[0].substr(16), le32(1234) + le32(0) + '\x01' + '\x00' + le16(2));

    check_time(bin[1], 8, t2, t3, "no address start");
    EXPECT_EQ(bin[1].substr(0, 8), std::string(8, '\0'));
    EXPECT_EQ(bin[1].substr(16), le32(0) + le32(0) + '\x00' + '\x00' + le16(3));

    check_time(bin[2], 8, t3, t4, "outgoing start");
    EXPECT_EQ(bin[2].substr(0, 8), le16(2) + le16(100) + le16(200) + le16(0));
    EXPECT_EQ(bin[2].substr(16), le32(0) + le32(0) + '\x00' + '\x00' + le16(3));

    // History: the incoming session alone in the incoming file (the caller
    // without an address has none), the call in the outgoing one.
    std::vector<std::string> hin = records(at("in.hist"), 0, 116);
    ASSERT_EQ(hin.size(), 1u);
    std::string& h = hin[0];
    check_time(h, 24, t1, t2, "history start");
    check_time(h, 28, t1, t2, "history end");
    EXPECT_GE(u32(h, 28), u32(h, 24));
    EXPECT_EQ(h.substr(0, 24), le16(2) + le16(5020) + le16(1) + le16(0) + padded("fidonet", 16));
    EXPECT_EQ(h.substr(32), padded(sys.substr(0, 31), 32) + padded(loc.substr(0, 39), 40) +
                                le32(1234) + le32(0) + le32(0));

    std::vector<std::string> hout = records(at("out.hist"), 0, 116);
    ASSERT_EQ(hout.size(), 1u);
    check_time(hout[0], 24, t3, t4, "outgoing history start");
    EXPECT_EQ(hout[0].substr(0, 24),
              le16(2) + le16(100) + le16(200) + le16(0) + padded("fidonet", 16));
    EXPECT_EQ(hout[0].substr(32), padded("norvp test peer", 32) + padded("Loopback", 40) +
                                      le32(0) + le32(0) + le32(0));
}

} // namespace
