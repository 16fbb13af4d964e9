// The sending side driven directly on a session record, with a
// configuration read from a throw-away file and a real throw-away outbound:
// flow files worked through and marked in place, wire names, empty packets,
// request files, ftrans, NR and ND mode with the link status file, skips,
// the readdressing of packets for shared addresses, and malformed answers
// from the remote that must never remove a file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "protocol/driver.h"
#include "protocol/frame.h"
#include "protocol/send.h"
#include "util/files.h"
#include "support/blocks.h"
#include "support/session_thread.h"
#include "support/norvp_peer.h"
#include "util/str.h"

namespace {

namespace fs = std::filesystem;

// Modification time given to the test files. The expected announcements spell it out as
// 1000000000, so the two must change together. It also lies far enough back that a file whose time
// was set to now can be told apart.
const int64_t OLD_TIME = 1000000000;

// Fixture with a throw-away outbound and one session record. SetUp makes only the directories; a
// test that needs a configuration or a remote calls load() first, since cfg stays null until then.
class SendTest : public ::testing::Test {
protected:
    // Declared first because dir is initialised from it, and members are initialised in the order
    // of their declaration.
    temp_tree tree{"send"};
    fs::path dir = tree.path;
    fs::path out;  // the default zone's outbound
    // Owned here. Null until load() has run, which TearDown takes as the sign that there is no
    // session to close.
    config* cfg = nullptr;
    session_state s;
    // Owns what item() hands out. The entries live until TearDown, so a test can pass the bare
    // pointer on and forget it.
    std::vector<queue_item*> items;

    void SetUp() override
    {
        out = dir / "outbound";
        fs::create_directories(out);
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "files");
        test_log().start();
    }

    void TearDown() override
    {
        // The session is closed while the queue items and the configuration still exist, because
        // it works with both; the configuration goes last.
        if (cfg) session_close(&s, cfg);
        for (queue_item* q : items) delete q;
        test_log().stop();
        delete cfg;
    }

    // Writes the configuration, reads it back and opens the session. The lines in extra go at the
    // end of the file, which is how tests add ftrans or share lines. No handshake takes place, so
    // the remote's address is put into the record by hand.
    void load(const std::string& extra = "")
    {
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before it is read below.
        std::ofstream(dir / "norvd.conf")
            << "domain fidonet " << out.string() << " 2\n"
            << "address 2:5020/1@fidonet\n"
            << "inbound " << (dir / "in").string() << "\n"
            << "node 2:5020/2 - secret\n"
            << extra;
        cfg = new config;
        ASSERT_EQ(1, config_read_file(cfg, (dir / "norvd.conf").string().c_str()));
        // There is no socket behind this session. Whatever it would send stays in the command
        // queue or the frame buffer, where the tests look at it.
        session_open(&s, OS_BAD_SOCKET, nullptr, cfg);
        ftn_addr remote = addr("2:5020/2@fidonet");
        s.hs.remote_addrs.push_back(remote);
        // The capture starts afresh, so that messages from reading the configuration do not count
        // in a test.
        test_log().start();
    }

    // Parses an address and completes it from the configuration, so cfg must be loaded. The check
    // is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    ftn_addr addr(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(1, addr_parse(text, &a, cfg));
        addr_complete(&a, cfg);
        return a;
    }

    // A file with size bytes of content and an old modification time.
    std::string make_file(const fs::path& p, size_t size, char fill = 'x')
    {
        // The temporary stream is closed before the time is set; a later flush would move the
        // modification time to now again.
        std::ofstream(p, std::ios::binary) << std::string(size, fill);
        EXPECT_EQ(1, set_file_time(p.string().c_str(), OLD_TIME));
        return p.string();
    }

    // Builds a queue entry for the remote. As used here, kind is 'l' for a flow file, 'm' for a
    // packet, 'r' for a request, 's' for a link status and 0 for a plain file. Size and time start
    // at zero, and tests with a status item fill them in themselves.
    queue_item* item(const std::string& path, char kind, char action, char flavour = 'f')
    {
        queue_item* q = new queue_item{};
        q->address = addr("2:5020/2@fidonet");
        q->flavour = flavour;
        q->action = action;
        q->kind = kind;
        str_copy_n(q->path, path.c_str(), sizeof q->path);
        items.push_back(q);
        return q;
    }

    // The commands queued since the last call, decoded; the queue is emptied.
    std::vector<cmd> queued() { return queued_commands(s, true); }

    // The one M_FILE queued since the last call, as its text.
    std::string announced()
    {
        // Reading the queue empties it, so a second call sees only newer commands. Tests also call
        // announced() just to get an expected M_FILE out of the way.
        std::vector<cmd> v = queued();
        EXPECT_EQ(1u, v.size());
        // A failed EXPECT does not stop the function, so this keeps v[0] from being read on an
        // empty queue.
        if (v.size() != 1) return "";
        EXPECT_EQ(M_FILE, v[0].type);
        return v[0].text;
    }

    // Hands a command's text to a handler as a writable, zero-terminated copy; the length leaves
    // the zero out. In these tests a result of 1 means the session goes on and 0 that it ends.
    int feed(msg_handler h, const std::string& text)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        return h(&s, buf.data(), (int)text.size(), cfg);
    }

    // What the remote says back about the file being sent: name size time.
    std::string about(const file_info& f)
    {
        // The wire name is used, not the local path. Spaces are escaped in it, so the answer still
        // splits into exactly three words.
        return f.wire_name + " " + std::to_string(f.size) + " " +
               std::to_string(f.mtime);
    }

    // All data of the file being sent has been read: it now waits for M_GOT.
    std::string sent_completely()
    {
        // The words are taken first, while send_file still describes the file; closing it passes
        // the file on to the list of those awaiting an answer.
        std::string words = about(s.out.send_file);
        close_sent_file(&s);
        return words;
    }

    static std::string read_all(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Link status file of 2:5020/2 in the outbound. The name is net and node as four hex digits
    // each: 5020 is 139c and 2 is 0002.
    std::string stc() const { return (out / "139c0002.stc").string(); }
};

TEST_F(SendTest, FlowFileLinesAreSentMarkedAndTheFlowFileDeleted)
{
    // The prefix of a line decides what happens to its file after M_GOT: '^' deletes it, '#' cuts
    // it to zero bytes, and no prefix leaves it alone. The queue entry's own action does not carry
    // over, since all three lines run under the same 'd'.
    load();
    std::string a = make_file(dir / "files/a.zip", 100);
    std::string b = make_file(dir / "files/b.txt", 200);
    std::string c = make_file(dir / "files/c.dat", 300);
    fs::path flo = out / "139c0002.flo";
    std::ofstream(flo) << "^" << a << "\n#" << b << "\n" << c << "\n";

    queue_item* q = item(flo.string(), 'l', 'd', 'f');
    // The call with an item opens the flow file and announces its first file. Later calls with
    // nullptr carry on in the flow file that is still open.
    ASSERT_EQ(1, start_file_transfer(&s, q, cfg));
    EXPECT_EQ("a.zip 100 1000000000 0", announced());
    EXPECT_EQ('d', s.out.send_file.after_send);
    EXPECT_EQ(flo.string(), s.out.send_file.flow_path);
    EXPECT_EQ('f', s.out.best_flavour);
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_FALSE(fs::exists(a));

    ASSERT_EQ(1, start_file_transfer(&s, nullptr, cfg));
    EXPECT_EQ("b.txt 200 1000000000 0", announced());
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    ASSERT_TRUE(fs::exists(b));
    EXPECT_EQ(0u, fs::file_size(b));

    ASSERT_EQ(1, start_file_transfer(&s, nullptr, cfg));
    EXPECT_EQ("c.dat 300 1000000000 0", announced());
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_EQ(300u, fs::file_size(c));

    // A line without a prefix loses its first character to the mark.
    EXPECT_EQ("~" + a + "\n~" + b + "\n~" + c.substr(1) + "\n", read_all(flo));
    // Nothing is left to send, hence 0. With all lines marked, reaching the end removes the flow
    // file and closes its stream.
    EXPECT_EQ(0, start_file_transfer(&s, nullptr, cfg));
    EXPECT_FALSE(fs::exists(flo));
    EXPECT_EQ(nullptr, s.out.flow_file.stream);
    EXPECT_EQ(3, s.out.sent_count);
    // 100 + 200 + 300 bytes. The truncation of b.txt after its answer does not change what was
    // counted.
    EXPECT_EQ(600u, s.out.sent_bytes);
    EXPECT_EQ(1, test_log().count_prefix("sent: " + a + " (100, "));
    EXPECT_EQ(1, test_log().count("removing flo: " + flo.string()));
}

// Files go out before their answers come: the flow file is read to its
// end first, each answer marks its own line, and the last one has the flow
// file looked at whole, which then goes. A file named again further down
// is marked without going twice.
TEST_F(SendTest, AnswersAfterTheFlowFileEndMarkTheirLinesAndTheLastDeletesIt)
{
    load();
    std::string a = make_file(dir / "files/a.zip", 100);
    std::string b = make_file(dir / "files/b.txt", 200);
    fs::path flo = out / "139c0002.flo";
    std::ofstream(flo) << a << "\n" << b << "\n" << a << "\n";

    // The item's action is 0 here, yet the flow file is gone at the end: its removal depends on
    // all lines being marked, not on the action.
    ASSERT_EQ(1, start_file_transfer(&s, item(flo.string(), 'l', 0, 'f'), cfg));
    EXPECT_EQ("a.zip 100 1000000000 0", announced());
    // The words are kept because the answers are fed separately from the sending; b.txt is
    // answered only after the flow file has been read to its end.
    std::string got_a = sent_completely();
    EXPECT_EQ(1, feed(handle_M_GOT, got_a));
    ASSERT_EQ(1, start_file_transfer(&s, nullptr, cfg));
    EXPECT_EQ("b.txt 200 1000000000 0", announced());
    std::string got_b = sent_completely();
    // The third line names a, confirmed already: marked, not sent.
    EXPECT_EQ(0, start_file_transfer(&s, nullptr, cfg));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(nullptr, s.out.flow_file.stream);
    ASSERT_TRUE(fs::exists(flo));  // b still awaits its answer
    // The mark overwrites the first byte, which for these unprefixed lines is the first character
    // of the path. Lines one and three both name a.zip and are marked; the line of b.txt is
    // untouched.
    EXPECT_EQ("~" + a.substr(1) + "\n" + b + "\n~" + a.substr(1) + "\n", read_all(flo));

    // The flow file's stream is closed by now, so this answer has to mark the line and find out by
    // itself that no unmarked one remains.
    EXPECT_EQ(1, feed(handle_M_GOT, got_b));
    EXPECT_FALSE(fs::exists(flo));
    EXPECT_EQ(2, s.out.sent_count);
}

// The files awaiting an answer: found by what the answer names, the oldest
// of equal ones first; emptied slots are filled again before the array
// grows, and it goes once all are answered.
TEST_F(SendTest, AwaitingFilesAreFoundByNameAndTheirSlotsReused)
{
    // Needs no configuration, so load() is not called. The local path tells the two entries for
    // a.zip apart, as their wire name, size and time are equal.
    auto sent = [&](const char* name, const char* path) {
        file_info f;
        f.wire_name = name;
        f.local_path = path;
        f.size = 10;
        f.mtime = 1000;
        add_awaiting(&s, f);
    };
    sent("a.zip", "/first/a.zip");
    sent("b.zip", "/b.zip");
    sent("a.zip", "/second/a.zip");
    ASSERT_EQ(3u, s.out.awaiting_got.size());
    int i = find_awaiting(&s, "a.zip", 10, 1000);
    ASSERT_GE(i, 0);
    EXPECT_EQ("/first/a.zip", s.out.awaiting_got[i].local_path);
    // Size and time must match exactly; being one off in either gives -1, the result for no match.
    EXPECT_EQ(-1, find_awaiting(&s, "a.zip", 11, 1000));
    EXPECT_EQ(-1, find_awaiting(&s, "a.zip", 10, 1001));
    // Slot 0 is emptied but the array keeps its three places, so the next search must pass over
    // the hole and reach the second a.zip in slot 2.
    drop_awaiting(&s, i);
    i = find_awaiting(&s, "a.zip", 10, 1000);
    ASSERT_GE(i, 0);
    EXPECT_EQ("/second/a.zip", s.out.awaiting_got[i].local_path);
    sent("c.zip", "/c.zip");
    EXPECT_EQ(3u, s.out.awaiting_got.size());  // into the emptied slot
    // Each index is looked up just before its drop. The array is cleared when the last live entry
    // goes, not slot by slot.
    for (const char* n : {"a.zip", "b.zip", "c.zip"}) drop_awaiting(&s, find_awaiting(&s, n, 10, 1000));
    EXPECT_TRUE(s.out.awaiting_got.empty());
    EXPECT_EQ(0, s.out.awaiting_live);
}

TEST_F(SendTest, MissingFileLineIsMarkedDoneAndSkipped)
{
    load();
    std::string missing = (dir / "files/gone.zip").string();
    std::string a = make_file(dir / "files/a.zip", 100);
    fs::path flo = out / "139c0002.flo";
    // Four lines: a missing file, a blank one, one marked already and finally a real file. A
    // single call has to get past the first three to announce a.zip.
    std::ofstream(flo) << "^" << missing << "\n\n~done.zip\n^" << a << "\n";

    ASSERT_EQ(1, start_file_transfer(&s, item(flo.string(), 'l', 'd'), cfg));
    EXPECT_EQ("a.zip 100 1000000000 0", announced());
    EXPECT_EQ(1, test_log().count_prefix("start_file_transfer: " + missing + ": "));
    // The missing file's line is marked as if sent. Otherwise it would hold the flow file back for
    // good, while here the flow file can go once a.zip is answered.
    EXPECT_EQ('~', read_all(flo)[0]);
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_EQ(0, start_file_transfer(&s, nullptr, cfg));
    EXPECT_FALSE(fs::exists(flo));
}

TEST_F(SendTest, LineAppendedMeanwhileSurvivesTheMarkingAndIsSent)
{
    load();
    std::string a = make_file(dir / "files/a.zip", 100);
    std::string d = make_file(dir / "files/d.zip", 50);
    fs::path flo = out / "139c0002.flo";
    std::ofstream(flo) << "^" << a << "\n";

    ASSERT_EQ(1, start_file_transfer(&s, item(flo.string(), 'l', 'd'), cfg));
    announced();
    // A tosser adds a line while the flow file is open.
    std::ofstream(flo, std::ios::app) << "^" << d << "\n";
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    // Marking changes one byte in place. Writing the whole flow file back from an earlier copy
    // would lose the line that was appended meanwhile.
    EXPECT_EQ("~" + a + "\n^" + d + "\n", read_all(flo));

    // The end of the flow file is not remembered from its opening: reading on finds the new line
    // and sends d.zip.
    ASSERT_EQ(1, start_file_transfer(&s, nullptr, cfg));
    EXPECT_EQ("d.zip 50 1000000000 0", announced());
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_EQ(0, start_file_transfer(&s, nullptr, cfg));
    EXPECT_FALSE(fs::exists(flo));
    EXPECT_FALSE(fs::exists(d));
}

TEST_F(SendTest, PacketsGoUnderRandomNamesAndEmptyOnesAreRemoved)
{
    load();
    std::string pkt = make_file(out / "139c0002.out", 100);
    ASSERT_EQ(1, start_file_transfer(&s, item(pkt, 'm', 'd', 'o'), cfg));
    // The name is random, so only its form can be checked: eight lower-case hex digits and .pkt,
    // not the 139c0002 of the spool.
    EXPECT_TRUE(std::regex_match(announced(), std::regex("[0-9a-f]{8}\\.pkt 100 1000000000 0")));
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_FALSE(fs::exists(pkt));

    std::string empty = make_file(out / "139c0002.cut", 60);
    // A packet of 60 bytes counts as empty, while the one of 100 above was sent. It is removed
    // without an announcement or an answer, and the call returns 0 because there is nothing else
    // to send.
    EXPECT_EQ(0, start_file_transfer(&s, item(empty, 'm', 'd', 'c'), cfg));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(1, test_log().count("skip empty pkt " + empty + ", 60 bytes"));
    EXPECT_EQ(nullptr, s.out.send_file.stream);
    // The flavour of the item is taken over even though its packet was never sent.
    EXPECT_EQ('c', s.out.best_flavour);
}

TEST_F(SendTest, WireNames)
{
    load();
    // One path with the settings that affect its wire name. The expected text is a regular
    // expression inside a C++ string, so one backslash on the wire takes four here.
    struct wire_case {
        const char* path;
        char kind;
        int aso;
        const char* expected;  // a regular expression
    } cases[] = {
        {"/out/arc.1#3", 0, 0, "arc\\.mo3"},
        {"/out/arc.6#0", 0, 0, "arc\\.sa0"},
        {"/out/arc.7#0", 0, 0, "arc\\.7#0"},
        {"/files/my file.txt", 0, 0, "my\\\\x20file\\.txt"},
        {"/files/tab\there", 0, 0, "tab\\\\x09here"},
        {"/out/2.5020.2.0.mo0", 0, 1, "[0-9a-f]{8}\\.mo0"},
        {"/out/2.5020.2.0.mo0", 0, 0, "2\\.5020\\.2\\.0\\.mo0"},
        {"/out/2.5020.2.0.1#0", 0, 1, "[0-9a-f]{8}\\.mo0"},
        {"/out/x.2.5020.2.0.mo0", 0, 1, "x\\.2\\.5020\\.2\\.0\\.mo0"},
        {"/out/139c0002.req", 'r', 0, "[0-9a-f]{8}\\.req"},
        {"/out/139c0002.out", 'm', 0, "[0-9a-f]{8}\\.pkt"},
        // A status item carries the name as the remote confirmed it.
        {"my\\x20file.txt", 's', 0, "my\\\\x20file\\.txt"},
    };
    // In .1#3 the digit before '#' becomes a weekday, giving .mo3, and 6 gives sa; 7 is no weekday
    // and stays. Space and tab turn into \x20 and \x09. With aso set, a name made up only of the
    // address numbers is replaced by random hex digits, but a leading "x." is enough to keep it.
    for (const wire_case& c : cases) {
        file_info f{};
        f.local_path = c.path;
        f.kind = c.kind;
        cfg->aso = c.aso;
        make_wire_name(&f, cfg);
        EXPECT_TRUE(std::regex_match(f.wire_name.c_str(), std::regex(c.expected)))
            << c.path << " gave " << f.wire_name.c_str();
    }
}

TEST_F(SendTest, RequestFileGoesToTheKillList)
{
    load();
    std::string req = make_file(out / "139c0002.req", 20);
    // Action 's' differs from 'd' in that M_GOT does not delete the file but enters it in
    // kill_list. The whole-session test at the end shows when it really goes.
    ASSERT_EQ(1, start_file_transfer(&s, item(req, 'r', 's', 'h'), cfg));
    EXPECT_TRUE(std::regex_match(announced(), std::regex("[0-9a-f]{8}\\.req 20 1000000000 0")));
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    EXPECT_TRUE(fs::exists(req));
    ASSERT_EQ(1, (int)s.kill_list.size());
    EXPECT_EQ(req, s.kill_list[0].path);
    EXPECT_EQ('s', s.kill_list[0].kind);
}

TEST_F(SendTest, FtransMapsFlowPathsForOpeningResendingAndRemoving)
{
    fs::create_directories(dir / "real");
    load("ftrans /home/fido " + (dir / "real").string() + "\n");
    std::string real = make_file(dir / "real/a.zip", 100);
    fs::path flo = out / "139c0002.flo";
    // The line says /HOME where the configuration says /home: the prefix is matched without regard
    // to case. The rest, /a.zip, is appended to the real directory.
    std::ofstream(flo) << "^/HOME/fido/a.zip\n";

    ASSERT_EQ(1, start_file_transfer(&s, item(flo.string(), 'l', 'd'), cfg));
    EXPECT_EQ("a.zip 100 1000000000 0", announced());
    EXPECT_EQ(1, test_log().count("/HOME/fido/a.zip mapped to " + real));
    std::string words = sent_completely();
    // The remote asks for it again: it is read from the translated path.
    EXPECT_EQ(1, feed(handle_M_GET, words + " 40"));
    EXPECT_EQ(words + " 40", announced());
    EXPECT_EQ(40, std::ftell(s.out.send_file.stream));
    // The confirmation arrives while the file is open again and not read to its end; it still
    // counts, and the translated path is the one deleted.
    EXPECT_EQ(1, feed(handle_M_GOT, words));
    EXPECT_FALSE(fs::exists(real));
    EXPECT_EQ('~', read_all(flo)[0]);
}

TEST_F(SendTest, NrModeAnnouncesOffsetMinusOneAndWaitsForGet)
{
    load();
    // Set directly, as no handshake negotiates it here. Offset -1 asks the remote where to start,
    // so no data may go out before its M_GET.
    s.hs.opt.we_nr = true;
    std::string f = make_file(dir / "files/a.zip", 100);
    ASSERT_EQ(1, start_file_transfer(&s, item(f, 0, 'd'), cfg));
    EXPECT_EQ("a.zip 100 1000000000 -1", announced());
    EXPECT_TRUE(s.out.offset_asked);
    // With the offset still open, pushing output succeeds but leaves nothing pending.
    EXPECT_EQ(io_result::done, push_output(&s, cfg));
    EXPECT_EQ(0, s.frame.out_pending);

    EXPECT_EQ(1, feed(handle_M_GET, "a.zip 100 1000000000 30"));
    EXPECT_EQ("a.zip 100 1000000000 30", announced());
    EXPECT_FALSE(s.out.offset_asked);
    EXPECT_EQ(1, test_log().count_at(2, "sending a.zip from 30"));
    EXPECT_EQ(io_result::done, push_output(&s, cfg));
    // The remaining 100 - 30 = 70 bytes of data plus the two-byte block header. All of the file
    // fits into this one block, so it is already on the list awaiting M_GOT.
    EXPECT_EQ(70 + 2, s.frame.out_pending);
    EXPECT_EQ(1, (int)s.out.awaiting_got.size());
}

TEST_F(SendTest, NdModeLinkStatusWrittenAfterGotAndClearedByTheNextGetOrSkip)
{
    load();
    s.hs.opt.we_nd = true;
    std::string a = make_file(dir / "files/a.zip", 100);
    std::string b = make_file(dir / "files/b.zip", 10);
    std::string c = make_file(dir / "files/c.zip", 10);

    ASSERT_EQ(1, start_file_transfer(&s, item(a, 0, 'd'), cfg));
    announced();
    // Zone -1 means that no link status is outstanding.
    EXPECT_EQ(-1, s.out.ND_addr.zone);
    std::string words = sent_completely();
    EXPECT_TRUE(s.out.got_wait);
    EXPECT_EQ(1, feed(handle_M_GOT, words));
    EXPECT_FALSE(s.out.got_wait);
    // The status file holds the confirmed file's name, size and time, just as they stood in the
    // M_GOT.
    EXPECT_EQ(words, read_all(stc()));
    EXPECT_EQ(1, test_log().count_at(7, "Set ND_addr to 2:5020/2.0"));

    ASSERT_EQ(1, start_file_transfer(&s, item(b, 0, 'd'), cfg));
    announced();
    // A request for the next file clears the status of the previous one. It is announced again
    // from offset 0, and that command is taken off the queue below.
    EXPECT_EQ(1, feed(handle_M_GET, about(s.out.send_file) + " 0"));
    announced();
    EXPECT_FALSE(fs::exists(stc()));
    EXPECT_EQ(-1, s.out.ND_addr.zone);
    EXPECT_EQ(1, test_log().count_at(5, "Clean link status for 2:5020/2.0"));

    // Confirming b.zip writes the status file anew, so that the skip of c.zip has something to
    // clear.
    EXPECT_EQ(1, feed(handle_M_GOT, sent_completely()));
    ASSERT_TRUE(fs::exists(stc()));
    ASSERT_EQ(1, start_file_transfer(&s, item(c, 0, 'd'), cfg));
    announced();
    EXPECT_EQ(1, feed(handle_M_SKIP, about(s.out.send_file)));
    EXPECT_FALSE(fs::exists(stc()));
    EXPECT_TRUE(fs::exists(c));
}

TEST_F(SendTest, NdStatusItemIsAnnouncedCompleteAndEndsWithAnEmptyBlock)
{
    load();
    for (bool nr : {false, true}) {
        SCOPED_TRACE(nr ? "NR" : "plain");
        s.hs.opt.we_nd = true;
        s.hs.opt.we_nr = nr;
        // Runs once per mode on the same session. Without NR the file is announced with its full
        // size, 100, as the offset; with NR it is -1, and the remote's own M_GET names the 100.
        std::ofstream(stc()) << "my\\x20file.txt 100 1000000000";
        queue_item* q = item("my\\x20file.txt", 's', 0, 'h');
        // Size and time come from the queue entry, since no file is opened for a status item.
        q->size = 100;
        q->time = OLD_TIME;
        ASSERT_EQ(1, start_file_transfer(&s, q, cfg));
        EXPECT_EQ(nr ? "my\\x20file.txt 100 1000000000 -1" : "my\\x20file.txt 100 1000000000 100",
                  announced());
        EXPECT_EQ(nullptr, s.out.send_file.stream);
        if (nr) {
            // The remote holds it complete and asks for the rest: nothing.
            EXPECT_EQ(1, feed(handle_M_GET, "my\\x20file.txt 100 1000000000 100"));
            EXPECT_EQ("my\\x20file.txt 100 1000000000 100", announced());
            EXPECT_TRUE(s.out.got_wait);
        }
        EXPECT_TRUE(s.out.send_empty_block);
        EXPECT_EQ(io_result::done, push_output(&s, cfg));
        // Just the two header bytes, both zero: a data block of length 0.
        EXPECT_EQ(2, s.frame.out_pending);
        EXPECT_EQ(0, s.frame.out_buf[0]);
        EXPECT_EQ(0, s.frame.out_buf[1]);
        // No socket drains the frame buffer, so it is emptied by hand before the next round.
        s.frame.out_next = nullptr;
        s.frame.out_pending = 0;
        EXPECT_EQ(1, feed(handle_M_GOT, "my\\x20file.txt 100 1000000000"));
        EXPECT_EQ(1, test_log().count_at(2, "remote already has my\\x20file.txt"));
        EXPECT_TRUE(s.out.send_file.wire_name.empty());
        EXPECT_FALSE(s.out.got_wait);
        EXPECT_EQ(0, (int)s.kill_list.size());
        test_log().start();
    }
}

TEST_F(SendTest, StatusItemNameIsNeverRemoved)
{
    load();
    // The name of a status item comes from the remote's words; even with
    // an action it names no file of ours.
    std::string a = make_file(dir / "files/a.zip", 100);
    // The path names a real file and the action says delete, the worst case for a status item.
    queue_item* q = item(a, 's', 'd', 'h');
    q->size = 100;
    q->time = OLD_TIME;
    ASSERT_EQ(1, start_file_transfer(&s, q, cfg));
    EXPECT_EQ(1, feed(handle_M_GOT, about(s.out.send_file)));
    // The log line is written all the same, so it does not prove a removal; the check on the file
    // itself does.
    EXPECT_EQ(1, test_log().count("removing from spool: " + a));
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(SendTest, LinkStatusFile)
{
    load();
    ftn_addr node = addr("2:5020/2@fidonet");
    ftn_addr point = addr("2:5020/2.5@fidonet");  // its .pnt directory is missing
    ftn_addr none = node;
    none.zone = -1;
    ftn_addr foreign;
    ASSERT_EQ(1, addr_parse("2:5020/2@othernet", &foreign, cfg));
    // The cases run in order and share one .stc file, so the state left by one is the start of the
    // next: written, overwritten, cleared, cleared again. An empty status means clear, and
    // clearing what is not there still returns 1.
    struct status_case {
        const char* status;
        const ftn_addr* a;
        int rc;
        bool exists;  // the node's .stc afterwards
    } cases[] = {
        {"a.zip 1 2", &node, 1, true},  {"b.zip 3 4", &node, 1, true},
        {"", &node, 1, false},          {"", &node, 1, false},
        {"x 1 2", &none, 0, false},     {"x 1 2", &foreign, 0, false},
        {"", &foreign, 1, false},       {"x 1 2", &point, 0, false},
    };
    for (const status_case& c : cases) {
        EXPECT_EQ(c.rc, ND_set_status(c.status, c.a, cfg)) << c.status;
        EXPECT_EQ(c.exists, fs::exists(stc())) << c.status;
    }
    EXPECT_EQ(1, test_log().count_at(5, "Set link status for 2:5020/2.0 to 'b.zip 3 4'"));
    // Two empty statuses were given for the node but only one line is logged, because the second
    // found nothing to remove.
    EXPECT_EQ(1, test_log().count_at(5, "Clean link status for 2:5020/2.0"));
    EXPECT_EQ(1, test_log().count_at(8, "ND_set_status: unknown address for 'x 1 2'"));
    // A point's file is named after the point number in eight hex digits, inside a directory named
    // after its node. That directory is not created, so the write fails and is logged.
    EXPECT_EQ(1, test_log().count_prefix("Can't write to " + (out / "139c0002.pnt/00000005.stc").string()));
}

TEST_F(SendTest, SkipLeavesTheFileAndItsFlowLine)
{
    load();
    std::string a = make_file(dir / "files/a.zip", 100);
    std::string b = make_file(dir / "files/b.zip", 100);
    fs::path flo = out / "139c0002.flo";
    std::string text = "^" + a + "\n^" + b + "\n";
    std::ofstream(flo) << text;

    ASSERT_EQ(1, start_file_transfer(&s, item(flo.string(), 'l', 'd'), cfg));
    announced();
    // This skip comes after all data was read, so it has to find the file on the awaiting list and
    // take it off there.
    EXPECT_EQ(1, feed(handle_M_SKIP, sent_completely()));
    EXPECT_TRUE(s.out.remote_skipped);
    EXPECT_EQ(0, (int)s.out.awaiting_got.size());
    EXPECT_EQ(1, test_log().count_at(2, "a.zip skipped by remote"));

    // The file being sent can be skipped too.
    s.out.remote_skipped = false;
    ASSERT_EQ(1, start_file_transfer(&s, nullptr, cfg));
    announced();
    EXPECT_EQ(1, feed(handle_M_SKIP, about(s.out.send_file)));
    EXPECT_TRUE(s.out.remote_skipped);
    EXPECT_EQ(nullptr, s.out.send_file.stream);

    // Nothing more to send this session. Both lines are unmarked, so the flow file stays as it was
    // and the files remain due.
    EXPECT_EQ(0, start_file_transfer(&s, nullptr, cfg));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(text, read_all(flo));
}

TEST_F(SendTest, MalformedGotAndSkipMatchNothing)
{
    load();
    std::string a = make_file(dir / "files/a.zip", 100);
    ASSERT_EQ(1, start_file_transfer(&s, item(a, 0, 'd'), cfg));
    announced();
    sent_completely();
    // Each entry is one step away from the right answer: negative or trailing characters in a
    // number, a wrong size, a time too large for 64 bits, another letter case, or a path before
    // the name.
    const char* answers[] = {
        "a.zip -100 1000000000", "a.zip 100x 1000000000", "a.zip 100 -1000000000",
        "a.zip 100 1e9",         "a.zip 99 1000000000",   "a.zip 100 99999999999999999999",
        "A.ZIP 100 1000000000",  "../files/a.zip 100 1000000000",
    };
    // Both handlers return 1, so the session goes on. The item has action 'd', so any false match
    // in M_GOT would show as a missing file.
    for (const char* text : answers) {
        EXPECT_EQ(1, feed(handle_M_GOT, text)) << text;
        EXPECT_EQ(1, feed(handle_M_SKIP, text)) << text;
    }
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(1, (int)s.out.awaiting_got.size());
    EXPECT_EQ(0, s.out.sent_count);
    EXPECT_FALSE(s.out.remote_skipped);
    // One of the texts has a time out of range, and it went through two handlers.
    EXPECT_EQ(2, test_log().count_prefix("File time parsing error: Out of range"));

    // Too few words: refused with M_ERR, the session ends.
    queued();
    EXPECT_EQ(0, feed(handle_M_GOT, "a.zip 100"));
    std::vector<cmd> v = queued();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(M_ERR, v[0].type);
    EXPECT_EQ("M_GOT: cannot parse args", v[0].text);
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(SendTest, GetWithBadOffsetEndsTheSession)
{
    load();
    // The open file's time is set to now, so the remote sees a new file
    // next time.
    for (const char* offset : {"-5", "abc", "101", "5x"}) {
        // Made anew in each round, because the refused M_GET before it changed the modification
        // time.
        std::string a = make_file(dir / "files/a.zip", 100);
        ASSERT_EQ(1, start_file_transfer(&s, item(a, 0, 'd'), cfg));
        announced();
        test_log().start();
        EXPECT_EQ(0, feed(handle_M_GET, std::string("a.zip 100 1000000000 ") + offset));
        EXPECT_EQ(1, test_log().count_prefix(std::string("GET: error seeking a.zip to ") +
                                               offset + ": "))
            << offset;
        // No M_ERR is queued for this; the result 0 alone ends the session.
        EXPECT_TRUE(queued().empty());
        EXPECT_EQ(nullptr, s.out.send_file.stream);
        os_stat_info st;
        ASSERT_EQ(1, os_stat(a.c_str(), &st));
        EXPECT_GT(st.mtime, OLD_TIME) << offset;
        EXPECT_TRUE(fs::exists(a));
    }

    // A status item has no file: a bad offset touches nothing.
    std::string named = make_file(dir / "files/b.zip", 10);
    // With NR the status item waits for an M_GET, which is then given the bad offset. A real file
    // exists under its name, so that a wrongly changed time would be noticed.
    s.hs.opt.we_nr = true;
    queue_item* q = item(named, 's', 0, 'h');
    q->size = 10;
    q->time = OLD_TIME;
    ASSERT_EQ(1, start_file_transfer(&s, q, cfg));
    announced();
    EXPECT_EQ(0, feed(handle_M_GET, about(s.out.send_file) + " -1"));
    os_stat_info st;
    ASSERT_EQ(1, os_stat(named.c_str(), &st));
    EXPECT_EQ(OLD_TIME, st.mtime);

    // A request for a file we do not send.
    EXPECT_EQ(0, feed(handle_M_GET, "other.zip 1 2 0"));
    EXPECT_EQ(1, test_log().count_at(1, "unexpected M_GET for other.zip"));
}

TEST_F(SendTest, PacketForASharedAddressIsReaddressedToTheRemote)
{
    load("share 2:5020/100@fidonet 2:5020/2@fidonet\n");
    // A type-2+ packet header addressed to 2:5020/100.
    std::string hdr(100, '\0');
    // Stores a 16-bit number low byte first, as packet headers have it: 5020 is 0x139c, so 9c goes
    // to off and 13 to off + 1.
    auto put16 = [&](int off, int v) {
        hdr[off] = (char)(v & 0xff);
        hdr[off + 1] = (char)(v >> 8);
    };
    // Destination node 100, with net 5020 and zone 2 further down, makes up the shared address of
    // the configuration.
    put16(2, 100);
    put16(18, 2);
    put16(22, 5020);
    // The capability word 1 stands at 44 low byte first and at 40 with its bytes swapped. The two
    // agreeing is what marks a type-2+ header.
    hdr[40] = 0;
    hdr[41] = 1;
    hdr[44] = 1;
    hdr[45] = 0;
    put16(48, 2);
    put16(52, 0);
    fs::path p = out / "139c0002.out";
    std::ofstream(p, std::ios::binary) << hdr;

    ASSERT_EQ(1, start_file_transfer(&s, item(p.string(), 'm', 'd', 'o'), cfg));
    unsigned char block[100];
    ASSERT_EQ(100u, std::fread(block, 1, 100, s.out.send_file.stream));
    // Works on the block in memory, so the packet on disk keeps its old address. Node 100 becomes
    // 2, the remote's own; the net is the same in both.
    rewrite_shared_dest(&s, block, 100, cfg);
    EXPECT_EQ(2, block[2] | block[3] << 8);
    EXPECT_EQ(5020, block[22] | block[23] << 8);
    EXPECT_EQ(1, test_log().count_at(7, "Change dest to: 2:5020/2.0"));

    // Not a shared destination: left alone.
    put16(2, 7);
    // The block was rewritten above, so it is filled again from the header, now with node 7, for
    // which no share line exists.
    std::memcpy(block, hdr.data(), 100);
    rewrite_shared_dest(&s, block, 100, cfg);
    EXPECT_EQ(7, block[2] | block[3] << 8);
}

// Whole answering sessions on loopback with the scripted peer as the
// remote: what the outbound holds goes out, and what the remote confirms
// leaves the spool; request files only once the session has succeeded.
TEST(SendSession, ConfirmedFilesLeaveTheSpoolAndRequestsWaitForSuccess)
{
    using norvp_test::peer;
    using norvp_test::peer_block;
    using norvp_test::peer_status;
    // Both runs do the same up to the first M_GOT, and each has its own tree, so leftovers of one
    // cannot help the other.
    for (bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete" : "broken");
        temp_tree tree("sendsession");
        fs::path dir = tree.path;
        fs::path out = dir / "outbound";
        fs::create_directories(out);
        fs::create_directories(dir / "in");
        fs::create_directories(dir / "files");
        std::ofstream(dir / "norvd.conf") << "domain fidonet " << out.string() << " 2\n"
                                          << "address 2:5020/1@fidonet\n"
                                          << "timeout 5\n"
                                          << "inbound " << (dir / "in").string() << "\n"
                                          << "node 2:5020/2 - secret\n";
        config cfg;
        ASSERT_EQ(1, config_read_file(&cfg, (dir / "norvd.conf").string().c_str()));
        std::string a = (dir / "files/a.zip").string(), b = (dir / "files/b.txt").string();
        std::ofstream(a) << std::string(5000, 'a');
        std::ofstream(b) << std::string(10, 'b');
        std::ofstream(out / "139c0002.flo") << "^" << a << "\n#" << b << "\n";
        std::ofstream(out / "139c0002.out") << std::string(100, 'p');
        std::ofstream(out / "139c0002.req") << "files\n";

        test_log().start();
        peer remote;
        os_socket l = os_tcp_socket(OS_AF_INET);
        // Port 0 lets the system pick a free one; it is read back below for the peer to connect
        // to.
        ASSERT_EQ(1, os_bind(l, "127.0.0.1", 0));
        ASSERT_EQ(1, os_listen(l, 1));
        os_addr at;
        ASSERT_EQ(1, os_getsockname(l, &at));
        // This succeeds before anyone accepts, since the listening socket queues the connection.
        // One thread can therefore do both ends in turn.
        ASSERT_TRUE(remote.connect(at.port));
        session_run run{os_accept(l, nullptr), nullptr, &cfg, os_event_create()};
        os_closesocket(l);
        ASSERT_NE(OS_BAD_SOCKET, run.sock);
        ASSERT_GE(os_thread_create(session_thread, &run, 256 * 1024), 0);

        ASSERT_EQ(peer_status::ok, remote.collect_greeting(5000));
        ASSERT_TRUE(remote.send_greeting("2:5020/2@fidonet"));
        ASSERT_TRUE(remote.send_command(norvp_test::M_PWD, "secret"));
        peer_block blk;
        ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_OK, blk, 5000));

        std::vector<std::string> names;
        for (;;) {
            // Anything but an M_FILE leaves the loop with that block still in blk, which is how
            // the check for M_EOB below gets it.
            peer_status st = remote.expect_command(norvp_test::M_FILE, blk, 5000);
            if (st != peer_status::ok) break;
            std::vector<std::string> w = peer::words(blk.text);
            ASSERT_EQ(4u, w.size());
            std::string data;
            ASSERT_EQ(peer_status::ok, remote.recv_file_data(std::stoll(w[1]), data, 5000));
            names.push_back(w[0]);
            // The broken session ends right after the request was confirmed.
            ASSERT_TRUE(remote.send_command(norvp_test::M_GOT, w[0] + " " + w[1] + " " + w[2]));
            if (!complete) break;
        }
        if (complete) {
            EXPECT_EQ(norvp_test::M_EOB, blk.type);
            ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
            // The batch had traffic: a second, empty one follows.
            ASSERT_EQ(peer_status::ok, remote.expect_command(norvp_test::M_EOB, blk, 5000));
            ASSERT_TRUE(remote.send_command(norvp_test::M_EOB, ""));
            EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
        } else {
            // The line drops after the confirmation, which is read first.
            remote.shutdown_write();
            EXPECT_EQ(peer_status::closed, remote.wait_closed(10000));
        }
        // The session thread uses run and cfg, which live on this stack, and may still be changing
        // the spool. Its end is awaited before any file is checked.
        ASSERT_EQ(1, os_event_wait(run.done, 15000));
        os_event_destroy(run.done);

        ASSERT_FALSE(names.empty());
        // The request goes first, then the packet, then the files of the flow file in their order.
        EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9a-f]{8}\\.req")));
        if (complete) {
            ASSERT_EQ(4u, names.size());
            EXPECT_TRUE(std::regex_match(names[1], std::regex("[0-9a-f]{8}\\.pkt")));
            EXPECT_EQ("a.zip", names[2]);
            EXPECT_EQ("b.txt", names[3]);
            EXPECT_FALSE(fs::exists(out / "139c0002.req"));
            EXPECT_FALSE(fs::exists(out / "139c0002.out"));
            EXPECT_FALSE(fs::exists(out / "139c0002.flo"));
            EXPECT_FALSE(fs::exists(a));
            EXPECT_EQ(0u, fs::file_size(b));
            // The request's 6 bytes, the packet's 100, then 5000 and 10 make 5116.
            EXPECT_EQ(1, test_log().count_prefix("done (from 2:5020/2@fidonet, OK, S/R: 4/0 (5116/0 bytes))"));
        } else {
            // The request was confirmed, as the count of 1 sent file shows, but the session
            // failed, so its file stays for another try.
            EXPECT_TRUE(fs::exists(out / "139c0002.req"));
            EXPECT_TRUE(fs::exists(out / "139c0002.flo"));
            EXPECT_EQ(1, test_log().count_prefix("done (from 2:5020/2@fidonet, failed, S/R: 1/0"));
        }
        test_log().stop();
    }
}

} // namespace
