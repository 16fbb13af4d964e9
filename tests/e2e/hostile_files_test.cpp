// Files and names turned against the daemon, end to end: links planted in
// its own directories by someone who shares them, the process mask it
// creates files with, request files with shell characters in their names,
// and addresses outside the range of their parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/run_program.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::write_file;
using namespace norvp_test;
using namespace xfer_test;

const int64_t T0 = 1700000000;
const std::string SCRIPTS = std::string(NORVD_SOURCE_DIR) + "/tests/e2e/scripts";
const std::string VICTIM_TEXT = "a file the daemon's user may write\n";

class Hostile : public norvd_test::daemon_fixture<> {
protected:
    std::string at(const std::string& rel) const { return d->dir() + "/" + rel; }
    // The victim, and at `path` a link to it of the kind asked for.
    void plant(const std::string& path, bool symbolic)
    {
        write_file(at("victim"), VICTIM_TEXT);
        if (symbolic)
            fs::create_symlink(at("victim"), path);
        else
            fs::create_hard_link(at("victim"), path);
    }
    void expect_victim_untouched() { EXPECT_EQ(read_file(at("victim")), VICTIM_TEXT); }
};

struct planted_link {
    const char* what;
    bool symbolic;
};
const planted_link LINKS[] = {{"a symbolic link", true}, {"more than one link", false}};

std::string refusal(const std::string& path, bool symbolic)
{
    return "refusing to write `" + path + "': " +
           (symbolic ? "it is a symbolic link" : "it has more than one link");
}

// A record in the temp area naming the file the remote will send, beside
// data that is a link to another file: the data is never opened, and the
// session still ends cleanly.
TEST_F(Hostile, PartialDataThatIsALinkIsRefused)
{
    for (const planted_link& l : LINKS) {
        SCOPED_TRACE(l.what);
        make();
        const std::string temp = d->dir() + "/tmpin";
        fs::create_directories(temp);
        d->reconfigure(0, "temp-inbound " + temp + "\n");
        write_file(temp + "/0badc0de.hr",
                   "wanted.bin 100 " + std::to_string(T0) + " 2:5020/1@fidonet\n");
        plant(temp + "/0badc0de.dt", l.symbolic);
        ASSERT_TRUE(d->start()) << d->console();

        remote r;
        ASSERT_TRUE(r.login(*d));
        const std::string content = pattern(100, 3);
        ASSERT_TRUE(r.p.send_file("wanted.bin", content, T0));
        // Asked to resume, the remote does: what it sends then would go
        // into the other file.
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        wire_file w;
        if (b.type == M_GET && parse_wire(b.text, w) && w.offset >= 0 && w.offset < 100) {
            ASSERT_TRUE(r.p.send_file("wanted.bin", content, T0, w.offset));
        }
        EXPECT_EQ(b.type, M_SKIP) << b.text;
        r.finish();
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet"));
        EXPECT_TRUE(d->has(refusal(temp + "/0badc0de.dt", l.symbolic)));
        expect_victim_untouched();
        EXPECT_FALSE(path_exists(d->dir() + "/in/wanted.bin"));
        EXPECT_TRUE(d->running());
        EXPECT_EQ(d->stop(), 0);
    }
}

// The request's SRIF file in the outbound is a link: no SRIF text lands
// in the other file, and the processor is not run on it.
TEST_F(Hostile, SrifFileThatIsALinkIsRefused)
{
    for (const planted_link& l : LINKS) {
        SCOPED_TRACE(l.what);
        start(daemon_setup{"exec \"/bin/sh " + SCRIPTS + "/freq.sh *S files\" *.req\n", {}});
        fs::create_directories(at("files"));
        const std::string srf = d->base_path(5020, 1) + ".srf";
        plant(srf, l.symbolic);

        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_file("0000abcd.req", "victim\r\n", T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT);
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
        EXPECT_TRUE(d->has(refusal(srf, l.symbolic)));
        EXPECT_TRUE(d->has("srif_fill: error"));
        EXPECT_FALSE(path_exists(at("srif.seen")));
        EXPECT_TRUE(r.got.empty());
        expect_victim_untouched();
        EXPECT_EQ(d->stop(), 0);
    }
}

// Started under umask 0, the daemon still creates nothing that others may
// read or write: received files, partials, the log, the pid file, busy
// flags. A shared directory without the sticky bit is named at start.
TEST_F(Hostile, NothingIsCreatedOpenToOthersUnderUmaskZero)
{
    daemon_setup setup;
    setup.umask = "0";
    make(setup);
    const std::string temp = d->dir() + "/tmpin";
    fs::create_directories(temp);
    fs::permissions(temp, fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(d->dir() + "/insec", fs::perms::all);
    d->reconfigure(0, "temp-inbound " + temp + "\n");
    ASSERT_TRUE(d->start()) << d->console();
    // Said before the daemon listens, so before the log's baseline.
    const std::string start_log = d->log_text();
    const size_t warned = start_log.find("] " + d->dir() + "/insec may be written to by others "
                                         "and has no sticky bit\n");
    EXPECT_NE(warned, std::string::npos) << start_log;
    if (warned != std::string::npos) {
        const size_t line = start_log.rfind('\n', warned);
        EXPECT_EQ(start_log[line == std::string::npos ? 0 : line + 1], '?'); // an error line
    }
    EXPECT_EQ(start_log.find(temp + " may be written to"), std::string::npos);
    EXPECT_EQ(start_log.find(d->dir() + "/in may be written to"), std::string::npos);
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_file("whole.txt", "all of it", T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT);
        ASSERT_TRUE(r.p.send_command(M_FILE, wire_text("broken.bin", 70000, T0) + " 0"));
        ASSERT_TRUE(r.p.send_data(pattern(20000, 1)));
        ASSERT_TRUE(wait_partial(temp, 20000));
        ASSERT_FALSE(d->busy_flags().empty());
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("downing server..."));
    ASSERT_TRUE(path_exists(d->dir() + "/in/whole.txt"));
    ASSERT_TRUE(path_exists(d->pid_path()));

    // What the test made itself is left out.
    const std::vector<std::string> ours = {"norvd.conf", "stdout", "stderr"};
    const fs::perms others = fs::perms::others_read | fs::perms::others_write |
                             fs::perms::others_exec;
    int looked = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(d->dir())) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (std::find(ours.begin(), ours.end(), name) != ours.end()) continue;
        looked++;
        EXPECT_EQ(e.status().permissions() & others, fs::perms::none) << e.path();
    }
    EXPECT_GE(looked, 5); // the log, the pid file, the received file, the pair
}

// A request whose name is made to break a command line: the processor
// still answers it, but neither its SRIF file nor its command holds the
// remote's name; a plain command that names the file is refused as ever.
TEST_F(Hostile, RequestNameWithShellCharactersNeverReachesTheProcessor)
{
    start(daemon_setup{"exec \"/bin/sh " + SCRIPTS + "/freq.sh *S files\" *.req\n"
                       "exec \"/bin/sh " + SCRIPTS + "/record.sh inj.log *F\" *.req\n",
                       {}});
    fs::create_directories(at("files"));
    write_file(at("files/keep.txt"), "the answer");
    const std::string in = d->dir() + "/in";
    // As announced on the wire, where a space is written \x20.
    const std::vector<std::string> names = {"x;$(touch\\x20pwned)`id`.req",
                                            "a\\x0aRequestList\\x20/etc/passwd.req"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        fs::remove(at("srif.seen"));
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_file(name, "keep.txt\r\n", T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT);
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
        ASSERT_EQ(r.got.size(), 1u);
        EXPECT_EQ(r.got[0].content, "the answer");

        const std::string seen = read_file(at("srif.seen"));
        EXPECT_NE(seen.find("\nRequestList " + in + "/139c0001.req\n"), std::string::npos) << seen;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 10) << seen;
        EXPECT_FALSE(path_exists(in + "/139c0001.req"));
        EXPECT_TRUE(xfer_test::list_files(in).empty());
        EXPECT_FALSE(path_exists(at("inj.log")));
        EXPECT_EQ(d->count("Security problem. Execution aborted..."), 1);
        d->rebase();
    }
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(d->dir()))
        EXPECT_NE(e.path().filename().string(), "pwned") << e.path();
}

// A part of an address beyond 65535 is a bad address wherever it is read:
// the remote's M_ADR (the records then name no address, never the node the
// part would wrap to), the configuration and -P.
TEST_F(Hostile, AddressPartsBeyondTheirRangeAreBadAddresses)
{
    start(daemon_setup{"binlog binlog.dat\nfdinhist in.hist\n", {}});
    const size_t bin0 = read_file(at("binlog.dat")).size(); // the start probe's record
    for (const char* addr : {"2:5020/65537@fidonet", "2:70556/1@fidonet", "65538:5020/1@fidonet",
                             "2:5020/1.65536@fidonet"}) {
        SCOPED_TRACE(addr);
        peer p;
        ASSERT_TRUE(p.connect(d->port()));
        ASSERT_EQ(p.collect_greeting(XFER_WAIT_MS), peer_status::ok);
        ASSERT_TRUE(p.send_greeting(addr, "NDA"));
        ASSERT_TRUE(p.send_command(M_PWD, "-"));
        peer_block b;
        ASSERT_EQ(p.expect_command(M_ERR, b, XFER_WAIT_MS), peer_status::ok) << b.type << b.text;
        EXPECT_EQ(b.text, "Bad address");
        EXPECT_EQ(p.wait_closed(XFER_WAIT_MS), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (?, failed, S/R: 0/0 (0/0 bytes))"));
        EXPECT_TRUE(d->has(std::string("remote passed bad address: `") + addr + "'"));
        d->rebase();
    }
    EXPECT_EQ(d->stop(), 0);
    const std::string bin = read_file(at("binlog.dat"));
    ASSERT_EQ(bin.size(), bin0 + 4 * 28);
    for (size_t r = bin0; r < bin.size(); r += 28)
        EXPECT_EQ(bin.substr(r, 8), std::string(8, '\0')) << "record at " << r;
    EXPECT_FALSE(path_exists(at("in.hist")));

    run_result poll = run_program(NORVD_BIN, {"-P", "2:5020/65537", "-p", d->conf_path()}, {}, 30,
                                  d->dir());
    EXPECT_EQ(poll.exit_code, 0) << poll.err;
    EXPECT_TRUE(xfer_test::list_files(d->outbound()).empty());
    EXPECT_NE(read_file(d->log_path()).find("`2:5020/65537' cannot be parsed as a Fido-style address"),
              std::string::npos);

    write_file(d->conf_path(), read_file(d->conf_path()) + "address 2:99999/10\n");
    run_result bad = run_program(NORVD_BIN, {"-p", d->conf_path()}, {}, 30, d->dir());
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("2:99999/10: the address cannot be parsed"), std::string::npos) << bad.err;
}

// A name longer than a file system takes: confirmed exactly as announced,
// stored once under a shortened name, and known as had when it comes again.
// Ours that are too long for a remote go out under a shortened name.
TEST_F(Hostile, LongNamesAreConfirmedAsAnnouncedAndShortenedToStore)
{
    start();
    const std::string name = std::string(296, 'n') + ".txt";
    for (int session = 0; session < 2; session++) {
        SCOPED_TRACE(session);
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_file(name, "the long one", T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT);
        EXPECT_TRUE(b.text == wire_text(name, 12, T0)) << b.text.size();
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK", session + 1));
    }
    const std::vector<std::string> stored = xfer_test::list_files(d->dir() + "/in");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_LE(stored[0].size(), 255u);
    EXPECT_EQ(stored[0].substr(stored[0].size() - 4), ".txt");
    EXPECT_EQ(read_file(d->dir() + "/in/" + stored[0]), "the long one");
    EXPECT_EQ(d->count("name of " + name + " too long to store, shortened"), 1);

    // A name of 200 characters, half of them spaces, is 500 on the wire.
    std::string local;
    for (int i = 0; i < 196; i++) local += i % 2 ? ' ' : 'w';
    local += ".txt";
    fs::create_directories(at("files"));
    write_file(at("files/" + local), "spaced out");
    write_file(d->base_path(5020, 1) + ".flo", at("files/" + local) + "\n");
    d->rebase();
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    ASSERT_EQ(r.got.size(), 1u);
    const std::string sent = r.got[0].announced.name;
    EXPECT_LE(sent.size(), 255u);
    EXPECT_EQ(r.got[0].content, "spaced out");
    // Whole escapes only: read back it is the start of the name and ".txt".
    std::string plain;
    for (size_t i = 0; i < sent.size(); i++) {
        if (sent.compare(i, 4, "\\x20") == 0) {
            plain += ' ';
            i += 3;
        } else {
            plain += sent[i];
        }
    }
    ASSERT_GT(plain.size(), 4u);
    EXPECT_EQ(plain.substr(plain.size() - 4), ".txt");
    EXPECT_EQ(local.compare(0, plain.size() - 4, plain, 0, plain.size() - 4), 0) << plain;
    EXPECT_EQ(d->count("name of " + at("files/" + local) + " too long for the remote, sent as "), 1);
}

} // namespace
