// The session hooks against the real daemon, the scripted peer calling:
// on_handshake and @me, after_handshake, the transfer hooks in both
// directions, on_log, after_session, the queue, and hooks that die, exit,
// change %SIG or return garbage.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "perl_fixture.h"
#include "platform/sys.h"

namespace {

namespace fs = std::filesystem;
using namespace perl_test;
using namespace norvp_test;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::write_file;
using xfer_test::list_files;
using xfer_test::remote;

// Runs a daemon with a small Perl script of hooks, plays the remote side of a session against it
// and checks what the hooks changed. A test gives the script to start(), or to make() when
// outbound files must be laid down first, then logs in, moves files and ends the session. The
// daemon writes its log at its own pace, so a test waits for a line, mostly "done (", before it
// looks anything up. The proof lies in the log text, the frames the remote received, the files
// left on disk and the value of stop().
const int64_t MTIME = 1700000000;

TEST_F(PerlHooks, OnHandshakeTextAbortsAndTheRemoteReceivesIt)
{
    // Perl interpolates @he inside double quotes, so the refusal carries the address the remote
    // announced: "not today, @he" becomes "not today, 2:5020/1@fidonet".
    start("sub on_handshake { return \"not today, @he\" }\n");
    peer p;
    ASSERT_TRUE(p.connect(d->port(), WAIT_MS));
    ASSERT_TRUE(p.send_greeting("2:5020/1@fidonet"));
    peer_block b;
    // The daemon's own M_ADR waited for the hook, which ended the session.
    ASSERT_EQ(p.expect_command(M_ERR, b, WAIT_MS), peer_status::ok) << b.type << " " << b.text;
    EXPECT_EQ(b.text, "not today, 2:5020/1@fidonet");
    EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_TRUE(d->has("aborted by Perl on_handshake(): not today, 2:5020/1@fidonet"));
    EXPECT_EQ(d->stop(6), 0);
}

// One way on_handshake can treat @me, and its effect. The body is pasted between the braces of the
// sub, so its last expression is the hook's return value.
struct me_case {
    const char* name;
    const char* body;      // of on_handshake
    const char* adr;       // our M_ADR as the remote receives it
    bool warned;           // the no-valid-addresses line
};

TEST_F(PerlHooks, OnHandshakeChoosesThePresentedAddresses)
{
    // Three addresses are announced below, so scalar(@he) is 3 and the first case presents 9999.3.
    // An invalid entry is dropped from the list. With nothing but invalid ones the address frame
    // goes out empty and the warning is logged, whereas an empty or untouched @me leaves the
    // daemon's own address in place.
    const me_case cases[] = {
        // The count of the remote's addresses can only be known once they
        // have arrived: the daemon's M_ADR waited for them.
        {"valid and invalid", "@me = ('2:5020/9999.' . scalar(@he), 'no address'); 0",
         " 2:5020/9999.3@fidonet", false},
        {"invalid only", "@me = ('junk', undef); ''", "", true},
        {"empty", "@me = (); 0", " 2:5020/9999@fidonet", false},
        {"untouched", "0", " 2:5020/9999@fidonet", false},
        {"undef result, @me taken", "@me = ('2:5020/9999.7'); undef", " 2:5020/9999.7@fidonet", false},
    };
    for (const me_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = std::string("sub on_handshake { ") + c.body + " }\n";
        start(script.c_str());
        peer p;
        ASSERT_TRUE(p.connect(d->port(), WAIT_MS));
        ASSERT_TRUE(p.send_greeting("2:5020/77@fidonet 2:5020/78@fidonet 2:5020/79@fidonet"));
        ASSERT_EQ(p.collect_greeting(WAIT_MS), peer_status::ok);
        EXPECT_EQ(p.remote_adr, c.adr);
        ASSERT_TRUE(p.send_command(M_PWD, "-"));
        peer_block ok;
        ASSERT_EQ(p.expect_command(M_OK, ok, WAIT_MS), peer_status::ok);
        ASSERT_TRUE(p.send_command(M_EOB, ""));
        EXPECT_EQ(p.wait_closed(WAIT_MS), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done ("));
        // Compared with the flag in both directions: a warning logged for a good list fails the
        // test just as a missing one does.
        EXPECT_EQ(d->has("Perl on_handshake(): @me contains no valid addresses"), c.warned);
        EXPECT_EQ(d->stop(6), 0);
        // The script differs from case to case, so the old daemon is released before start() makes
        // the next one.
        d.reset();
    }
}

// A session that does not end when told (its hook does not return) holds
// the end of the process back only so long; it is named, and the daemon
// still ends with 0.
TEST_F(PerlHooks, ASessionThatDoesNotEndIsWaitedForBoundedAndNamed)
{
    // The 60 s sleep outlasts the limits checked below, so the hook cannot end by itself in time
    // and let the test pass.
    start("sub after_handshake { Log(2, 'hook sleeps'); sleep 60; '' }\n");
    // The daemon's M_OK waits for the hook: no login to wait for.
    peer p;
    ASSERT_TRUE(p.connect(d->port()));
    ASSERT_TRUE(p.send_greeting("2:5020/1@fidonet") && p.send_command(M_PWD, "secret"));
    // Stopping before the hook has been entered would find no stuck session, so the hook's own
    // line is the signal to go on.
    ASSERT_TRUE(d->wait_for("hook sleeps"));
    uint64_t asked = os_monotonic_ms();
    EXPECT_EQ(d->stop(6, 40000), 0);
    uint64_t took = os_monotonic_ms() - asked;
    // Both bounds are needed: 9000 ms or more shows that the session was given time to end, less
    // than 30000 ms that the 60 s sleep was not sat out.
    EXPECT_GE(took, 9000u) << "ms: it did not wait for the session";
    EXPECT_LT(took, 30000u) << "ms: it waited for the hook";
    EXPECT_TRUE(d->has("1 incoming and 0 outgoing session(s) still running at the end")) << d->log_text();
    EXPECT_TRUE(d->has("still running: incoming from 127.0.0.1"));
    EXPECT_FALSE(path_exists(d->pid_path()));
}

TEST_F(PerlHooks, AfterHandshakeSeesTheSessionAndMayAbortIt)
{
    // Each read-only probe is an eval whose last value is 1. A refused write dies before reaching
    // it, so 'yes' means the write was rejected. The return value depends on the first address:
    // node 2 gets the refusal, node 1 an empty string, which lets the session go on.
    start("sub after_handshake {\n"
          "  Log(2, \"ah secure=$secure call=$call sysname=$sysname he=@he me=@me ip=$ip our_ip=$our_ip\"\n"
          "    . \" md=$opt{MD} crypt=$opt{crypt} host=$host\");\n"
          "  Log(2, 'ah readonly ' . (eval { $sysname = 'x'; 1 } ? 'no' : 'yes'));\n"
          "  Log(2, 'ah he readonly ' . (eval { push @he, 'x'; 1 } ? 'no' : 'yes'));\n"
          "  return $he[0] =~ m{/2\\@} ? 'refused here' : '';\n"
          "}\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_TRUE(d->has("ah secure=2 call=0 sysname=norvp test peer he=2:5020/1@fidonet "
                       "me=2:5020/9999@fidonet ip=127.0.0.1 our_ip=127.0.0.1 md=0 crypt=0 "
                       "host=127.0.0.1"))
        << d->log_text();
    EXPECT_TRUE(d->has("ah readonly yes"));
    EXPECT_TRUE(d->has("ah he readonly yes"));

    // A text aborts the session after the password check.
    remote r2;
    // This login is done step by step because the session is to be aborted right after it, and the
    // frames must be seen one at a time. The password is answered with a digest made from the
    // daemon's challenge, so the greeting has to be collected first.
    ASSERT_TRUE(r2.p.connect(d->port(), WAIT_MS));
    ASSERT_EQ(r2.p.collect_greeting(WAIT_MS), peer_status::ok);
    ASSERT_TRUE(r2.p.send_greeting("2:5020/2@fidonet", "NDA"));
    std::string digest;
    ASSERT_TRUE(r2.p.cram_answer("md5pass", digest));
    ASSERT_TRUE(r2.p.send_command(M_PWD, digest));
    peer_block b;
    ASSERT_EQ(r2.p.expect_command(M_OK, b, WAIT_MS), peer_status::ok);
    ASSERT_EQ(r2.p.expect_command(M_ERR, b, WAIT_MS), peer_status::ok);
    EXPECT_EQ(b.text, "refused here");
    // The log still holds the closing line of the first session, so the second occurrence is
    // awaited.
    ASSERT_TRUE(d->wait_for("done (", 2));
    EXPECT_TRUE(d->has("aborted by Perl after_handshake(): refused here"));
    EXPECT_EQ(d->stop(6), 0);
}

// An IPv6 caller's addresses reach the script in their standard text form.
TEST_F(PerlHooks, AnIPv6CallerIsSeenInItsOwnForm)
{
    {
        // Port 0 lets the system choose a free one, so the probe only tells whether ::1 can be
        // bound. The socket is closed before the skip, which returns from the test at once.
        os_socket probe = os_tcp_socket(OS_AF_INET6);
        bool six = probe != OS_BAD_SOCKET && os_bind(probe, "::1", 0) == 1;
        if (probe != OS_BAD_SOCKET) os_closesocket(probe);
        if (!six) GTEST_SKIP() << "no ::1 on this machine";
    }
    // The daemon is built by hand here because the listening address must be in the setup before
    // the object is made from it.
    daemon_setup setup;
    setup.extra_config = hook_config();
    setup.bindaddr = "::1";
    d = std::make_unique<test_daemon>(std::move(setup));
    // The script goes into the daemon's directory, so it is written after the object exists and
    // before start().
    write_file(d->dir() + "/hooks.pl",
               "sub after_handshake { Log(2, \"ah ip=$ip our_ip=$our_ip host=$host\"); '' }\n"
               "sub after_session { Log(2, \"as ip=$ip host=$host\") }\n");
    ASSERT_TRUE(d->start()) << d->console() << d->log_text();
    remote r;
    r.p.connect_addr = "::1";
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    // The line of after_session is the last one checked, so it is awaited instead of the closing
    // line.
    ASSERT_TRUE(d->wait_for("as "));
    EXPECT_TRUE(d->has("ah ip=::1 our_ip=::1 host=::1")) << d->log_text();
    EXPECT_TRUE(d->has("as ip=::1 host=::1"));
    EXPECT_EQ(d->stop(6), 0);
}

// %opt shows the options as the session settled them, one word of bits
// each: ND 1 we send in ND, 2 the remote does, 4 it has NDA; NR 1 we want
// NR, 2 we announce with offset -1, 4 the remote does.
TEST_F(PerlHooks, OptionWordsShowTheSettledOptions)
{
    start("sub after_handshake { Log(2, \"opt ND=$opt{ND} NR=$opt{NR}\"); return ''; }\n");
    struct {
        const char* opt;
        const char* words;
    } cases[] = {
        {"NDA", "opt ND=4 NR=0"},
        {"NDA ND NR", "opt ND=5 NR=2"},
        {"ND", "opt ND=3 NR=2"},
    };
    // The words are sums of bits: ND=5 is 1 + 4, we send in ND and the remote has NDA, while ND=3
    // is 1 + 2, ND in both directions. The three expected strings differ, so the wait cannot be
    // satisfied by the line of an earlier login to the same daemon.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opt);
        remote r;
        ASSERT_TRUE(r.login(*d, "2:5020/1@fidonet", "secret", c.opt));
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for(c.words)) << d->log_text();
    }
    EXPECT_EQ(d->stop(6), 0);
}

// Of the values tried, 0 and -1 receive the file, 2 refuses it for good, and 1 and 5 put it off. A
// destructive skip is answered with M_GOT, so the remote cannot tell it from a file received; the
// log and the inbound directory show the difference.
TEST_F(PerlHooks, BeforeRecvSkipsOrReceives)
{
    // The announced name chooses the hook's answer: "r<value>.txt".
    start("sub before_recv { Log(2, \"br $name $size $time $offs\"); $name =~ /^r(-?\\d+)/ ? $1 : 0 }\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    struct answer {
        const char* name;
        int type;  // the daemon's answer; M_GOT after the data when received
    };
    const answer answers[] = {
        {"r2.txt", M_GOT}, {"r1.txt", M_SKIP}, {"r5.txt", M_SKIP}, {"r-1.txt", M_GOT}, {"r0.txt", M_GOT},
    };
    for (const answer& a : answers) {
        SCOPED_TRACE(a.name);
        ASSERT_TRUE(r.p.send_file(a.name, std::string("data of ") + a.name, MTIME));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, a.type) << b.text;
        // The answer's text begins with the file name, and the part up to the first space is
        // compared so that the answer is tied to the right file.
        EXPECT_EQ(b.text.substr(0, b.text.find(' ')), a.name);
    }
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    // "data of r2.txt" is 8 + 6 = 14 bytes. The name r-1.txt has one character more, so its line
    // shows 15.
    EXPECT_TRUE(d->has("skipping r2.txt (destructive, 14 byte(s), by Perl before_recv)"));
    EXPECT_TRUE(d->has("skipping r1.txt (non-destructive, 14 byte(s), by Perl before_recv)"));
    EXPECT_TRUE(d->has("skipping r5.txt (non-destructive, 14 byte(s), by Perl before_recv)"));
    // 1700000000 is MTIME as the remote announced it, and 0 is the offset of a transfer that
    // starts at the beginning.
    EXPECT_TRUE(d->has("br r-1.txt 15 1700000000 0"));
    EXPECT_EQ(list_files(in()), (std::vector<std::string>{"r-1.txt", "r0.txt"}));
    EXPECT_EQ(read_file(in() + "/r-1.txt"), "data of r-1.txt");
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, AfterRecvMovesOrDropsTheFile)
{
    // The return value decides whether $file counts. With 1 the file goes to the path in $file, or
    // is dropped when that is empty; 3 drops it too; with 0 it keeps the announced name whatever
    // $file says. Writing to $tmpfile kills the hook, and the file is then kept under its
    // announced name, as with 0.
    start("sub after_recv {\n"
          "  Log(2, \"ar $name $size tmp \" . (-e $tmpfile ? 'there' : 'missing'));\n"
          "  my $dir = $config{inbound};\n"
          "  if ($name eq 'move.txt') { $file = \"$dir/moved.txt\"; return 1 }\n"
          "  if ($name eq 'keep.txt') { $file = \"$dir/taken.txt\"; return 1 }\n"
          "  if ($name eq 'empty.txt') { $file = ''; return 1 }\n"
          "  if ($name eq 'three.txt') { return 3 }\n"
          "  if ($name eq 'zero.txt') { $file = \"$dir/ignored.txt\"; return 0 }\n"
          "  if ($name eq 'ro.txt') { $tmpfile = 'x' }\n"
          "  0 }\n");
    // Occupies the target that the hook picks for keep.txt, so the move has to find another name
    // instead of replacing this file.
    write_file(in() + "/taken.txt", "was here first");
    remote r;
    ASSERT_TRUE(r.login(*d));
    for (const char* name : {"move.txt", "keep.txt", "empty.txt", "three.txt", "zero.txt", "ro.txt"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(r.p.send_file(name, std::string("content ") + name, MTIME));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        // The sender gets M_GOT for the dropped files as well: the hook's decision stays on the
        // receiving side.
        EXPECT_EQ(b.type, M_GOT) << b.text;
    }
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    // "content move.txt" is 8 + 8 = 16 bytes. The temporary file still exists while the hook runs,
    // so a script can read the data there.
    EXPECT_TRUE(d->has("ar move.txt 16 tmp there"));
    EXPECT_TRUE(d->has("Perl after_recv error: Modification of a read-only value attempted"));
    std::vector<std::string> got = list_files(in());
    // Nothing of the dropped files, no partial left, the older file kept.
    EXPECT_EQ(read_file(in() + "/moved.txt"), "content move.txt");
    EXPECT_EQ(read_file(in() + "/taken.txt"), "was here first");
    EXPECT_EQ(read_file(in() + "/zero.txt"), "content zero.txt");
    EXPECT_EQ(read_file(in() + "/ro.txt"), "content ro.txt");
    EXPECT_FALSE(path_exists(in() + "/ignored.txt"));
    EXPECT_FALSE(path_exists(in() + "/empty.txt"));
    EXPECT_FALSE(path_exists(in() + "/three.txt"));
    // The five are moved, taken, zero and ro, plus the file made from keep.txt. A partial file
    // left behind would raise the count.
    ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
    std::string bumped;
    // The daemon picks the free name for keep.txt itself, so the file is found by elimination and
    // recognised by its content.
    for (const std::string& n : got)
        if (n != "moved.txt" && n != "taken.txt" && n != "zero.txt" && n != "ro.txt") bumped = n;
    EXPECT_EQ(read_file(in() + "/" + bumped), "content keep.txt") << bumped;
    EXPECT_EQ(d->stop(6), 0);
}

// Adds outbound files to the hook tests. The order matters: make() first, because flow() asks the
// daemon object for its paths, then flow(), and d->start() last, so that the files are there
// before a session looks for them.
class PerlSend : public PerlHooks {
protected:
    // A flow file for 2:5020/1 listing the files (prefixes included).
    void flow(const std::vector<std::string>& lines)
    {
        fs::create_directories(files());
        std::string text;
        for (const std::string& l : lines) {
            // A leading ^ or # belongs to the line and not to the name. "^keep.txt" creates
            // keep.txt, and its line becomes ^ followed by the full path.
            std::string name = l[0] == '^' || l[0] == '#' ? l.substr(1) : l;
            write_file(files() + "/" + name, "content of " + name);
            text += (name == l ? "" : l.substr(0, 1)) + files() + "/" + name + "\n";
        }
        write_file(d->base_path(5020, 1) + ".flo", text);
    }
    static std::vector<std::string> names(const remote& r)
    {
        // The names are taken in the order of arrival and as they were announced, so an escaped
        // character still shows as its escape.
        std::vector<std::string> v;
        for (const xfer_test::got_file& g : r.got) v.push_back(g.announced.name);
        return v;
    }
};

TEST_F(PerlSend, BeforeSendRenamesOrVetoes)
{
    // The branches test $file, the path on disk, while $name is what the remote will be told.
    // Returning 1 or undefining $name holds the file back. A new $name is used with 0 but ignored
    // with -1.
    make("sub before_send {\n"
         "  Log(2, \"bs $name $size\");\n"
         "  return 1 if $file =~ /veto/;\n"
         "  if ($file =~ /rename/) { $name = 'new name.txt'; return 0 }\n"
         "  if ($file =~ /undef/) { $name = undef; return 0 }\n"
         "  if ($file =~ /negative/) { $name = 'ignored.txt'; return -1 }\n"
         "  0 }\n");
    flow({"veto.txt", "rename.txt", "undef.txt", "negative.txt", "plain.txt"});
    ASSERT_TRUE(d->start());
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    // The space arrives as \x20 because spaces separate the fields of the announcement. The files
    // held back are missing from the list, and those after them still go out.
    EXPECT_EQ(names(r), (std::vector<std::string>{"new\\x20name.txt", "negative.txt", "plain.txt"}));
    EXPECT_TRUE(d->has("sending " + files() + "/veto.txt aborted by Perl before_send()"));
    EXPECT_TRUE(d->has("sending " + files() + "/undef.txt aborted by Perl before_send()"));
    // "content of plain.txt" is 11 + 9 = 20 bytes.
    EXPECT_TRUE(d->has("bs plain.txt 20"));
    // Files not sent stay where they are.
    EXPECT_TRUE(path_exists(files() + "/veto.txt"));
    EXPECT_TRUE(path_exists(files() + "/undef.txt"));
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlSend, AfterSentChangesTheActionOnlyWhenItSaysSo)
{
    make("sub after_sent {\n"
         "  Log(2, \"as $name action '$action' start \" . ($start > 0 ? 'set' : 'unset'));\n"
         "  if ($file =~ /keep/) { $action = ''; return 1 }\n"
         "  if ($file =~ /kill/) { $action = 'd'; return 1 }\n"
         "  if ($file =~ /quiet/) { $action = 'd'; return 0 }\n"
         "  0 }\n");
    // The ^ gives keep.txt the action 'd', deletion after sending; the lines without a prefix
    // start with an empty action.
    flow({"^keep.txt", "kill.txt", "quiet.txt"});
    ASSERT_TRUE(d->start());
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    EXPECT_EQ(r.got.size(), 3u);
    EXPECT_TRUE(d->has("as keep.txt action 'd' start set"));
    EXPECT_TRUE(d->has("as kill.txt action '' start set"));
    // Returning 1 makes the new action count: the deletion of keep.txt is cancelled and that of
    // kill.txt ordered. For quiet.txt the hook returned 0, so the 'd' it wrote has no effect and
    // the file stays.
    EXPECT_TRUE(path_exists(files() + "/keep.txt"));
    EXPECT_FALSE(path_exists(files() + "/kill.txt"));
    EXPECT_TRUE(path_exists(files() + "/quiet.txt"));
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlSend, ManagedQueueReplacesWhatIsSent)
{
    // The new list has one usable entry; the plain string and the hash without a file are there to
    // be passed over. The script takes the path of extra.txt from the environment, which is set
    // below just for the start.
    make("our $want_queue = 1; our $manage_queue = 1;\n"
         "sub after_handshake {\n"
         "  Log(2, 'queue ' . join(' ', map { \"$_->{type}/$_->{flvr}\" } @queue));\n"
         "  Log(2, \"traffic mail=$traf_mail files=$traf_file\");\n"
         "  @queue = ({ file => \"$ENV{NORVD_TEST_FILES}/extra.txt\" }, 'not a hash', { size => 1 });\n"
         "  ''\n"
         "}\n");
    flow({"listed.txt"});
    write_file(files() + "/extra.txt", "content of extra.txt");
    write_file(d->base_path(5020, 1) + ".out", std::string(100, 'P'));
    os_setenv("NORVD_TEST_FILES", files().c_str());
    bool started = d->start();
    // Unset before the result is checked, because a failing ASSERT leaves the test at once and the
    // variable would stay set for later tests.
    os_unsetenv("NORVD_TEST_FILES");
    ASSERT_TRUE(started);
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    // The .out and the .flo file give one entry each, and either order is accepted.
    EXPECT_TRUE(d->has("queue m/o l/f") || d->has("queue l/f m/o")) << d->log_text();
    // The mail sum is the 100 bytes of the .out file. The file sum is "content of listed.txt", 11
    // + 10 = 21 bytes; extra.txt is in no flow file and does not count.
    EXPECT_TRUE(d->has("traffic mail=100 files=21"));
    EXPECT_EQ(names(r), (std::vector<std::string>{"extra.txt"}));
    // What was taken out of the queue is still in the outbound.
    EXPECT_TRUE(path_exists(d->base_path(5020, 1) + ".out"));
    EXPECT_TRUE(path_exists(d->base_path(5020, 1) + ".flo"));
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlSend, EmptyManagedQueueSendsNothing)
{
    make("our $want_queue = 1; our $manage_queue = 1;\n"
         "sub before_send { Log(2, 'bs ' . scalar(@queue)); @queue = (); 0 }\n");
    // Both files sit in one flow file, which is a single queue entry, so the first before_send
    // logs 1. The hook then empties @queue, and a later call must not see the entry again.
    flow({"a.txt", "b.txt"});
    ASSERT_TRUE(d->start());
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    // The flow file already open goes on; nothing else is queued.
    EXPECT_EQ(d->count("bs 1"), 1) << d->log_text();
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, OnLogRewritesSuppressesAndDoesNotRecurse)
{
    // The hook finds the message in $_ and its level in $lvl. With 1 its edits are used, and an
    // empty $_ drops the line. With 0 the edits are thrown away, so 'unchanged text' is logged as
    // it came.
    start("sub on_log {\n"
          "  if (/^secret-word/) { $_ = ''; return 1 }\n"
          "  if (/^rewrite-me/) { s/rewrite-me/rewritten/; $lvl = 1; return 1 }\n"
          "  if (/^unchanged/) { $_ = 'changed'; return 0 }\n"
          "  if (/^log-inside/) { Log(2, 'written from on_log') }\n"
          "  1 }\n"
          "sub after_handshake {\n"
          "  Log(2, 'secret-word here'); Log(3, 'rewrite-me now'); Log(2, 'unchanged text');\n"
          "  Log(2, 'log-inside'); for (@he) { Log(2, \"alias $_\") } '' }\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done ("));
    std::string log = d->log_text();
    EXPECT_EQ(log.find("secret-word"), std::string::npos);
    EXPECT_EQ(log.find("rewrite-me"), std::string::npos);
    EXPECT_NE(log.find("? "), std::string::npos);
    size_t at = log.find("] rewritten now\n");
    ASSERT_NE(at, std::string::npos) << log;
    // rfind finds the newline before the rewritten line, and + 1 its first character; on the very
    // first line it gives npos, and + 1 wraps to 0. That character marks the level: the message
    // was logged at 3, and '?' shows that the hook's $lvl = 1 was used.
    EXPECT_EQ(log[log.rfind('\n', at) + 1], '?');
    EXPECT_TRUE(d->has("unchanged text"));
    EXPECT_FALSE(d->has("changed"));
    EXPECT_EQ(d->count("written from on_log"), 1);
    EXPECT_EQ(d->count("log-inside"), 1);
    // $_ of the hook is its own: a caller's loop alias is untouched.
    EXPECT_EQ(d->count("alias 2:5020/1@fidonet"), 1);
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, OnLogThatAlwaysDiesLeavesTheLogWhole)
{
    // The newline at the end of the message keeps Perl from adding the script name and line number
    // to it.
    start("sub on_log { die \"on_log broke\\n\" }\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    EXPECT_EQ(r.finish(), peer_status::closed);
    // That this line appears at all is part of the test: the hook died on it and it was still
    // written. The hook's error is logged again and again, hence more than three times.
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_GT(d->count("Perl on_log error: on_log broke"), 3);
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, AfterSessionSeesTheOutcome)
{
    // msg_send() needs a live session. From on_handshake its text reaches the remote as one of the
    // nul_lines; from after_session there is nothing left to send on, and the call ends in the
    // "pointer is NULL" line checked below.
    start("sub after_session {\n"
          "  Log(2, \"as rc=$rc files_rcvd=$files_rcvd bytes_rcvd=$bytes_rcvd he=@he\");\n"
          "  msg_send(0, 'too late') }\n"
          "sub on_handshake { msg_send(0, 'from on_handshake'); 0 }\n");
    remote r;
    ASSERT_TRUE(login_first(r, *d));
    ASSERT_TRUE(r.p.send_file("one.txt", "12345", MTIME));
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_TRUE(d->has("as rc=1 files_rcvd=1 bytes_rcvd=5 he=2:5020/1@fidonet")) << d->log_text();
    EXPECT_TRUE(d->has("$__state pointer is NULL"));
    bool seen = false;
    for (const std::string& l : r.p.nul_lines) seen = seen || l == "from on_handshake";
    EXPECT_TRUE(seen);

    remote broken;
    ASSERT_TRUE(login_first(broken, *d));
    // Cutting the connection after the login makes the session fail, so after_session reports rc=0
    // here, against rc=1 for the complete session above.
    broken.p.abort();
    ASSERT_TRUE(d->wait_for("done (", 2));
    EXPECT_TRUE(d->has("as rc=0 files_rcvd=0"));
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, HooksThatMisbehaveDoNotStopTheDaemon)
{
    // SigIgn in /proc/self/status is a hex mask in which signal n is bit n - 1. The last 8 digits
    // cover signals 1 to 32. For SIGPIPE, which is 13, the mask is shifted right by 12 and the
    // lowest bit kept, so 1 means ignored.
    start("use POSIX ();\n"
          "sub signals { $SIG{PIPE} = 'DEFAULT'; $SIG{CHLD} = 'IGNORE'; $SIG{TERM} = 'IGNORE' }\n"
          "sub on_start { signals() }\n"
          "sub before_recv { signals(); return [1] }\n"
          "sub ignored { open(my $f, '<', '/proc/self/status') or return '?';\n"
          "  my ($mask) = map { /^SigIgn:\\s*(\\w+)/ ? $1 : () } <$f>;\n"
          "  (hex(substr($mask, -8)) >> ($_[0] - 1)) & 1 }\n"
          "sub after_session { Log(2, 'ignored PIPE=' . ignored(POSIX::SIGPIPE) . ' CHLD=' .\n"
          "  ignored(POSIX::SIGCHLD) . ' TERM=' . ignored(POSIX::SIGTERM)) }\n"
          "sub after_handshake { exit 0 }\n"
          "sub on_recv { die \"on_recv fails\\n\" if $s =~ /^\\x{3}/ }\n"
          "sub on_send { $type = 99 }\n");
    remote r;
    ASSERT_TRUE(r.login(*d));
    ASSERT_TRUE(r.p.send_file("garbage.txt", "abc", MTIME));
    peer_block b;
    ASSERT_EQ(r.next_answer(b), peer_status::ok);
    // A reference counts as a positive number: skipped, kept by the sender.
    EXPECT_EQ(b.type, M_SKIP);
    EXPECT_EQ(r.finish(), peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_TRUE(d->has("Perl after_handshake error: exit(0) called at hooks.pl line 10."));
    EXPECT_TRUE(d->has("Perl on_recv error: on_recv fails"));
    EXPECT_TRUE(d->has("Perl on_send error: Modification of a read-only value attempted"));
    // What the script changed in the process's signal handling (through
    // the main interpreter, whose %SIG is the process's) is undone after
    // the hook: broken pipes stay harmless, children are waited for.
    EXPECT_TRUE(d->has("ignored PIPE=1 CHLD=0 TERM=0")) << d->log_text();
    EXPECT_EQ(d->stop(6), 0);
}

} // namespace
