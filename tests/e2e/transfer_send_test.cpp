// Sending files, end to end: the scripted peer calls the real daemon,
// which sends what its outbound holds for the peer's address. Mail
// packets under random names, flow-file actions, empty packets, request
// files kept until a successful end, file boxes in order, NR and ND modes,
// the ASO layout, and malformed numbers in the peer's answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/sys.h"
#include "support/daemon.h"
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

// Eight hex digits, a dot and the extension.
bool random_name(const std::string& n, const std::string& ext)
{
    // The length is tested first, so that n[8] and the compare from position 9 stay inside the
    // string: with "pkt" a name has to be exactly 12 characters, as in 0a1b2c3d.pkt.
    if (n.size() != 9 + ext.size() || n[8] != '.' || n.compare(9, ext.size(), ext) != 0) return false;
    // Digits of either case pass. The cast is needed because isxdigit is undefined for a negative
    // char.
    return std::all_of(n.begin(), n.begin() + 8, [](char c) { return std::isxdigit((unsigned char)c); });
}

std::string bytes(size_t n, char c) { return std::string(n, c); }

// Common ground for the tests below. make() prepares the daemon without starting it, so that a
// test can still reconfigure it with paths known only by then; start() does both steps. Each test
// then fills the outbound, lets the peer run a session, and compares what arrived with what is
// left on disk.
class Send : public norvd_test::daemon_fixture<> {
protected:
    // The daemon with a directory for the files it is to send.
    void make(daemon_setup setup = {})
    {
        daemon_fixture::make(std::move(setup));
        // Has to follow the base make(), since files() is built from the daemon's directory.
        fs::create_directories(files());
    }
    void start(daemon_setup setup = {})
    {
        make(std::move(setup));
        ASSERT_TRUE(d->start()) << d->console();
    }
    std::string files() const { return d->dir() + "/files"; }
    // The path has no extension; tests append .out, .cut, .req, .flo or .stc to it.
    std::string base(int node) const { return d->base_path(5020, node); }
    // The file the peer received under that wire name, or null.
    static const got_file* received(const remote& r, const std::string& name)
    {
        // The first match wins. The pointer goes into r.got, so it is good only while that list
        // does not change: look files up after the session has ended.
        for (const got_file& g : r.got)
            if (g.announced.name == name) return &g;
        return nullptr;
    }
};

TEST_F(Send, MailFlowFileAndRequestFromABsoOutbound)
{
    start();
    const std::string pkt = bytes(100, 'P');
    write_file(base(1) + ".out", pkt);
    write_file(base(1) + ".cut", bytes(60, 'E')); // an empty packet: a header and no message
    write_file(base(1) + ".req", "FILE.ZIP\r\n");
    write_file(files() + "/a.zip", "deleted once sent");
    write_file(files() + "/b.txt", "truncated once sent");
    write_file(files() + "/c.dat", "left alone");
    write_file(files() + "/my file.txt", "spaced");
    write_file(files() + "/arc.1#3", "day-numbered bundle");
    // The first character of a line is the action after sending: ^ deletes, # truncates, and a
    // bare path leaves the file alone. The missing file stands in the middle, to show that the
    // entries after it are still sent.
    write_file(base(1) + ".flo", "^" + files() + "/a.zip\n#" + files() + "/b.txt\n" + files() +
                                     "/c.dat\n" + files() + "/missing.bin\n" + files() +
                                     "/my file.txt\n" + files() + "/arc.1#3\n");

    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    // Seven are sent: the packet, the request and five files of the flow file. The 60-byte packet
    // and missing.bin do not count. The log line is awaited before the disk is examined, because a
    // closed connection alone does not show that the daemon has finished its own work.
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 7/0"));

    ASSERT_EQ(r.got.size(), 7u);
    int packets = 0, requests = 0;
    // Packet and request travel under random names, so they are recognised by pattern and then by
    // content.
    for (const got_file& g : r.got) {
        if (random_name(g.announced.name, "pkt")) {
            packets++;
            EXPECT_EQ(g.content, pkt);
        } else if (random_name(g.announced.name, "req")) {
            requests++;
            EXPECT_EQ(g.content, "FILE.ZIP\r\n");
        }
        EXPECT_EQ(g.announced.offset, 0);
    }
    EXPECT_EQ(packets, 1);
    EXPECT_EQ(requests, 1);
    ASSERT_NE(received(r, "a.zip"), nullptr);
    EXPECT_EQ(received(r, "a.zip")->content, "deleted once sent");
    ASSERT_NE(received(r, "b.txt"), nullptr);
    EXPECT_EQ(received(r, "b.txt")->content, "truncated once sent");
    ASSERT_NE(received(r, "c.dat"), nullptr);
    // A blank in a name is escaped on the wire, so the peer sees a backslash followed by x20.
    ASSERT_NE(received(r, "my\\x20file.txt"), nullptr);
    EXPECT_EQ(received(r, "my\\x20file.txt")->content, "spaced");
    // In arc.1#3 the "1#" goes out as "mo" and the last digit is kept, which gives arc.mo3.
    ASSERT_NE(received(r, "arc.mo3"), nullptr);
    EXPECT_EQ(received(r, "arc.mo3")->content, "day-numbered bundle");
    EXPECT_EQ(r.stray_data, 0);

    EXPECT_FALSE(path_exists(base(1) + ".out"));
    EXPECT_FALSE(path_exists(base(1) + ".cut"));
    EXPECT_EQ(d->count("skip empty pkt " + base(1) + ".cut, 60 bytes"), 1);
    EXPECT_FALSE(path_exists(base(1) + ".req"));
    EXPECT_FALSE(path_exists(files() + "/a.zip"));
    // Truncated is not deleted: the name has to remain, with a length of zero.
    EXPECT_TRUE(path_exists(files() + "/b.txt"));
    EXPECT_EQ(file_size(files() + "/b.txt"), 0);
    EXPECT_EQ(read_file(files() + "/c.dat"), "left alone");
    // The flow file goes away although one of its entries could not be opened.
    EXPECT_FALSE(path_exists(base(1) + ".flo"));
    EXPECT_EQ(d->count("start_file_transfer: " + files() + "/missing.bin: "), 1);
}

TEST_F(Send, RequestFileStaysAfterABrokenSession)
{
    start();
    write_file(base(1) + ".req", "FILE.ZIP\r\n");
    {
        remote r;
        ASSERT_TRUE(r.login(*d));
        // The session is driven step by step here, so that it can be cut at a chosen point.
        ASSERT_TRUE(r.send_eob());
        peer_block f;
        ASSERT_EQ(r.next_answer(f), peer_status::ok);
        ASSERT_EQ(f.type, M_FILE) << f.text;
        ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok); // received and confirmed
        // Without this wait the abort could overtake the confirmation, and the test would no
        // longer cover a request that was confirmed before the session broke.
        ASSERT_TRUE(d->wait_for("sent: " + base(1) + ".req"));
        r.p.abort();
    }
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, failed"));
    // The first session has to be over before the request file is read and the second one begins.
    ASSERT_TRUE(d->wait_for("downing server..."));
    EXPECT_EQ(read_file(base(1) + ".req"), "FILE.ZIP\r\n");

    // Offered again; removed once a session ends well.
    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].content, "FILE.ZIP\r\n");
    EXPECT_FALSE(path_exists(base(1) + ".req"));
}

TEST_F(Send, FileBoxesInTheirOrder)
{
    make();
    const std::string box = d->dir() + "/boxes/2.5020.1.0";
    const std::string hold_box = box + ".H";
    fs::create_directories(box);
    fs::create_directories(hold_box);
    // The names and the order of writing both differ from the order expected below, so neither an
    // alphabetical listing nor creation order could pass by chance.
    write_file(hold_box + "/e.txt", "hold box");
    write_file(box + "/a.tic", "tic");
    write_file(box + "/b.pkt", bytes(100, 'B'));
    write_file(box + "/c.su0", "arcmail");
    write_file(box + "/d.zip", "other");
    // The configuration names a directory of the daemon's own tree.
    d->reconfigure(0, "filebox " + d->dir() + "/boxes\n");
    ASSERT_TRUE(d->start()) << d->console();

    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    std::vector<std::string> order;
    for (const got_file& g : r.got) order.push_back(g.announced.name);
    // Mail packets go first, then arcmail, other files and tics; the hold box comes after the
    // whole normal box. a.tic is first by name and yet fourth on the wire.
    EXPECT_EQ(order, (std::vector<std::string>{"b.pkt", "c.su0", "d.zip", "a.tic", "e.txt"}));
    EXPECT_TRUE(list_files(box).empty());
    EXPECT_TRUE(list_files(hold_box).empty());
    EXPECT_TRUE(path_exists(box)); // removed only with deletebox
}

TEST_F(Send, NrModeAnnouncesOffsetMinusOneAndWaitsForMGet)
{
    start({"node 2:5020/3 - nrpass -nr\n", {}});
    const std::string pkt = bytes(200, 'N');
    write_file(base(3) + ".out", pkt);
    remote r;
    // No "NDA": the daemon asks for the offset itself.
    ASSERT_TRUE(r.login(*d, "2:5020/3@fidonet", "nrpass", ""));
    ASSERT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/3@fidonet, OK, S/R: 1/0"));
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_TRUE(r.got[0].asked_offset);
    EXPECT_EQ(r.got[0].announced.offset, 0); // the answer to our M_GET
    EXPECT_EQ(r.got[0].content, pkt);
    EXPECT_EQ(r.stray_data, 0); // nothing before the M_GET
    EXPECT_FALSE(path_exists(base(3) + ".out"));
}

// A status item the remote asks for at its full size is finished by an empty
// block; the next file must wait for it and for its own M_GET.
TEST_F(Send, NrModeStatusItemThenAnotherFile)
{
    start({"node 2:5020/3 - nrpass -nr\n", {}});
    // The status item is a line of name, size and time. No st.txt exists on the daemon's side, so
    // there is only the record to announce.
    write_file(base(3) + ".stc", "st.txt 100 1000000000");
    const std::string pkt = bytes(200, 'P');
    write_file(base(3) + ".out", pkt);
    remote r;
    r.holding["st.txt"] = std::string(100, 'S');  // complete, waiting to be stored
    ASSERT_TRUE(r.login(*d, "2:5020/3@fidonet", "nrpass", ""));
    ASSERT_EQ(r.finish(), peer_status::closed);
    // One sent, although the peer lists two entries: the status item is announced but not counted
    // as a file.
    ASSERT_TRUE(d->wait_for("done (from 2:5020/3@fidonet, OK, S/R: 1/0"));
    EXPECT_EQ(r.stray_data, 0);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0].announced.name, "st.txt");
    EXPECT_EQ(r.got[1].content, pkt);
    EXPECT_FALSE(path_exists(base(3) + ".stc"));
    EXPECT_FALSE(path_exists(base(3) + ".out"));
}

TEST_F(Send, NdModeKeepsTheLinkStatusUntilTheEnd)
{
    start({"node 2:5020/4 - ndpass -nd\n", {}});
    const std::string pkt = bytes(300, 'D');
    // The two packets differ in size, 300 and 400 bytes, because their wire names are random: the
    // announced size tells which one came first.
    write_file(base(4) + ".out", pkt);
    write_file(base(4) + ".cut", bytes(400, 'C'));
    remote r;
    ASSERT_TRUE(r.login(*d, "2:5020/4@fidonet", "ndpass", "NDA ND"));
    ASSERT_TRUE(r.send_eob());
    peer_block f;
    ASSERT_EQ(r.next_answer(f), peer_status::ok);
    ASSERT_EQ(f.type, M_FILE) << f.text;
    wire_file w;
    ASSERT_TRUE(parse_wire(f.text, w));
    EXPECT_EQ(w.offset, -1);
    EXPECT_EQ(w.size, 400); // crash mail first
    ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok); // M_GET 0
    // The first announcement had offset -1, so the peer could only ask for an offset. The daemon
    // announces the same file again, and this second take_file receives the data.
    ASSERT_EQ(r.next_answer(f), peer_status::ok);
    ASSERT_EQ(f.type, M_FILE) << f.text;
    ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok); // data, M_GOT
    const std::string stc = base(4) + ".stc";
    // The daemon writes the status after it has handled the confirmation, at a moment the peer
    // cannot see, hence the wait.
    ASSERT_TRUE(wait_path(stc));
    // The status repeats the name, size and time of the announcement, so w from the first M_FILE
    // still serves for the comparison.
    EXPECT_EQ(read_file(stc), wire_text(w.name, w.size, w.time));
    EXPECT_FALSE(path_exists(base(4) + ".cut"));
    // The next file, and its confirmation, take the status over.
    ASSERT_EQ(r.serve(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/4@fidonet, OK, S/R: 2/0"));
    EXPECT_FALSE(path_exists(stc));
    EXPECT_FALSE(path_exists(base(4) + ".out"));
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[1].content, pkt);
    EXPECT_TRUE(r.got[1].asked_offset);
    EXPECT_EQ(r.stray_data, 0);
}

TEST_F(Send, AsoOutbound)
{
    start({"aso\n", {}});
    // In this layout the whole address is the file name, directly under the outbound, so base() is
    // not used.
    const std::string aso = d->outbound() + "/2.5020.1.0";
    const std::string pkt = bytes(100, 'A');
    write_file(aso + ".out", pkt);
    write_file(files() + "/x.txt", "from an aso flow file");
    write_file(aso + ".flo", "^" + files() + "/x.txt\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 2/0"));
    ASSERT_EQ(r.got.size(), 2u);
    const got_file* x = received(r, "x.txt");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->content, "from an aso flow file");
    // Entries are told apart by address. That works because x points into this same r.got and the
    // loop takes references, not copies.
    for (const got_file& g : r.got)
        if (&g != x) {
            EXPECT_TRUE(random_name(g.announced.name, "pkt")) << g.announced.name;
            EXPECT_EQ(g.content, pkt);
        }
    EXPECT_FALSE(path_exists(aso + ".out"));
    EXPECT_FALSE(path_exists(aso + ".flo"));
    EXPECT_FALSE(path_exists(files() + "/x.txt"));
}

TEST_F(Send, FlowFileWithDosLineEndsAndTranslatedPaths)
{
    // Only make() here: the ftrans line needs files(), and it has to be in the configuration
    // before the daemon starts.
    make();
    // Lines written elsewhere: CR LF ends, trailing blanks, and a path
    // under a name that ftrans turns into ours.
    d->reconfigure(0, "ftrans /fido/files " + files() + "\n");
    ASSERT_TRUE(d->start()) << d->console();
    write_file(files() + "/x.txt", "deleted");
    write_file(files() + "/y.txt", "truncated");
    write_file(files() + "/z.txt", "mapped and deleted");
    write_file(files() + "/empty.dat", "");
    const std::string flo = base(1) + ".flo";
    // y.txt has blanks before its CR LF, an empty line follows it, and z.txt is listed under the
    // foreign path. If any of these stayed part of the name, the file would not be found.
    write_file(flo, "^" + files() + "/x.txt\r\n#" + files() + "/y.txt  \r\n\r\n^/fido/files/z.txt\r\n^" +
                        files() + "/empty.dat\r\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_EQ(r.finish(), peer_status::closed);
    // Four are sent: x, y, z and the empty file. The blank line is no entry.
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK, S/R: 4/0"));
    ASSERT_NE(received(r, "empty.dat"), nullptr);
    // A file of zero length is still announced and received, and its ^ action is carried out as
    // for the others.
    EXPECT_EQ(received(r, "empty.dat")->content, "");
    EXPECT_FALSE(path_exists(files() + "/empty.dat"));
    ASSERT_NE(received(r, "x.txt"), nullptr);
    ASSERT_NE(received(r, "y.txt"), nullptr);
    ASSERT_NE(received(r, "z.txt"), nullptr);
    EXPECT_EQ(received(r, "z.txt")->content, "mapped and deleted");
    EXPECT_FALSE(path_exists(files() + "/x.txt"));
    EXPECT_EQ(file_size(files() + "/y.txt"), 0);
    EXPECT_FALSE(path_exists(files() + "/z.txt"));
    EXPECT_FALSE(path_exists(flo));
}

// {N}, {S} and {T} stand for the announced name, size and time.
std::string fill(std::string t, const wire_file& w)
{
    const std::pair<const char*, std::string> keys[] = {
        {"{N}", w.name}, {"{S}", std::to_string(w.size)}, {"{T}", std::to_string(w.time)}};
    // Each key is three characters long, hence the 3. The search restarts from the beginning until
    // the key is gone, so a value must not contain its own key. For t.txt of 46 bytes, "{N} {S}
    // -1" becomes "t.txt 46 -1".
    for (const auto& k : keys)
        for (size_t at; (at = t.find(k.first)) != std::string::npos;) t.replace(at, 3, k.second);
    return t;
}

// One case: the command the peer sends in place of a proper answer, and its text as a template for
// fill().
struct bad_answer {
    int type;
    const char* text;
};

TEST_F(Send, MalformedNumbersInAnswersRemoveNothing)
{
    start();
    const std::string content = "the flow file truncates me once I am confirmed";
    write_file(files() + "/t.txt", content);
    // The # action makes a wrongly accepted answer visible: t.txt would be emptied and the flow
    // file would go. Since neither may change, the same two files serve all the cases.
    const std::string flo = "#" + files() + "/t.txt\n";
    write_file(base(1) + ".flo", flo);
    // Each case spoils one thing: a negative number, a word, a missing field, or twenty nines,
    // which exceed 64 bits. The offset 999999 is a valid number, but lies far beyond the 46 bytes
    // of the file.
    const bad_answer cases[] = {
        {M_GOT, "{N} -5 {T}"},
        {M_GOT, "{N} abc {T}"},
        {M_GOT, "{N} {S} -1"},
        {M_GOT, "{N} {S} x"},
        {M_GOT, "{N} 99999999999999999999 {T}"},
        {M_GOT, "{N} {S} 99999999999999999999"},
        {M_GOT, "{N} {S}"},
        {M_SKIP, "{N} -5 {T}"},
        {M_SKIP, "{N} {S} x"},
        {M_SKIP, "{N} {S} 99999999999999999999"},
        {M_SKIP, "{N}"},
        {M_GET, "{N} {S} {T} -5"},
        {M_GET, "{N} {S} {T} abc"},
        {M_GET, "{N} {S} {T} 99999999999999999999"},
        {M_GET, "{N} {S} {T} 999999"},
        {M_GET, "{N} -5 {T} 0"},
        {M_GET, "{N} {S} {T}"},
    };
    int sessions = 0;
    for (const bad_answer& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.text);
        remote r;
        // The peer must not confirm the file by itself, so that the malformed answer is the first
        // one the daemon gets for it.
        r.answer_got = false;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.send_eob());
        peer_block f;
        ASSERT_EQ(r.next_answer(f), peer_status::ok);
        ASSERT_EQ(f.type, M_FILE) << f.text;
        wire_file w;
        ASSERT_TRUE(parse_wire(f.text, w));
        ASSERT_EQ(r.take_file(f, XFER_WAIT_MS), peer_status::ok);
        ASSERT_TRUE(r.p.send_command(c.type, fill(c.text, w)));
        // Then a proper "not now", unless the session already ended.
        r.p.send_command(M_SKIP, wire_text(w.name, w.size, w.time));
        EXPECT_EQ(r.serve(), peer_status::closed);
        // One daemon and one log serve all the cases, so the expected count grows with each round.
        // With a fixed count, the line of an earlier session would satisfy the wait too soon.
        ASSERT_TRUE(d->wait_for("downing server...", ++sessions));
        // A bad number may cost the session, but not the daemon, which has to take the next login.
        ASSERT_TRUE(d->running());
        EXPECT_EQ(read_file(files() + "/t.txt"), content);
        EXPECT_EQ(read_file(base(1) + ".flo"), flo);
    }
}

} // namespace
