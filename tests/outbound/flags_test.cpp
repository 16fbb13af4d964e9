// Busy flags, hold files and try files on a throw-away outbound tree, with
// the log read back from a temporary log file.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/ftn_test_util.h"
#include "support/log_capture.h"
#include "outbound/bsy.h"
#include "outbound/flow.h"
#include "outbound/hold.h"
#include "outbound/try.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "protocol/session.h"
#include "platform/clock.h"
#include "util/files.h"

namespace fs = std::filesystem;

namespace {

// Runs the flag, hold and try code on real files below a temporary directory and compares the
// results on disk, in the node records and in the log. The fixture sets up one domain and a node
// with one point, and its helpers turn an address text into the outbound path that belongs to it.
// Tests plant files or change settings first, call the code, then read back what it left. A flag
// of another process is imitated by a file that holds id 1, while flags taken with bsy_add are
// released again before the tree goes.
bool exists(const std::string& path) { return fs::exists(fs::path(path)); }

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// the caller goes on. Old content is replaced, and binary mode keeps line ends as given.
void write_text(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A failed stat gives -1, which lies outside the times the tests expect, so a missing file fails
// the check.
int64_t mtime_of(const std::string& path)
{
    os_stat_info st;
    return os_stat(path.c_str(), &st) ? st.mtime : -1;
}

// The log line with this text carries the mark of the level (' ' for 4+).
bool logged(const log_capture& cap, char mark, const std::string& msg)
{
    for (const log_line& l : cap.lines())
        if (l.text == msg && l.mark == mark) return true;
    return false;
}

// Decoded form of a try file: two bytes of successes and two of failures, both low byte first,
// then a length byte and the text. The bytes 0, 0, 2, 0, 8 followed by "Timeout!" mean no success,
// two failures and a text of eight characters.
struct try_file {
    bool present = false;
    unsigned ok = 0, failed = 0;
    std::string text;
};

// Takes a try file apart byte by byte; its size must be exactly the
// header and the text its length byte announces.
try_file read_try(const std::string& path)
{
    try_file t;
    if (!exists(path)) return t;
    std::string raw = read_text(path);
    t.present = true;
    EXPECT_GE(raw.size(), 5u);
    // The expectation above records a failure but does not stop the function; without this return
    // the header bytes would be read past the end of a short file.
    if (raw.size() < 5) return t;
    // Goes through unsigned char because plain char may be signed: a byte 0xff would otherwise
    // widen to 0xffffffff and spoil the counter.
    auto b = [&](size_t i) { return (unsigned)(unsigned char)raw[i]; };
    t.ok = b(0) | b(1) << 8;
    t.failed = b(2) | b(3) << 8;
    EXPECT_EQ(raw.size(), 5 + b(4)) << path;
    t.text = raw.substr(5);
    return t;
}

class FlagsTest : public ::testing::Test {
protected:
    temp_tree tmp;
    config cfg;
    std::string out;

    void SetUp() override
    {
        out = tmp.file("outbound");
        // Zone 2 is the domain's own zone and uses the plain outbound directory; other zones use a
        // sibling with a suffix, such as outbound.003.
        ASSERT_TRUE(ftn_test::feed_all(&cfg, {"domain fidonet " + out + " 2", "address 2:5020/1",
                                              "node 2:5020/2 host.example",
                                              "node 2:5020/2.7 host.example"}));
    }
    // Frees every entry a failed case may have left held, before the tree goes.
    void TearDown() override
    {
        bsy_remove_all(&cfg);
    }

    ftn_addr addr(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        return a;
    }
    // Path of the address without an extension, which callers append. Net 5020 is 139c in hex, so
    // 2:5020/2 gives outbound/139c0002, and its point 7 gives outbound/139c0002.pnt/00000007.
    std::string base(const ftn_addr& a)
    {
        char buf[PATH_BUF];
        return addr_outbound_base(buf, &a, &cfg);
    }
    // Callers use the result without a null check, so pass only addresses that have a node record.
    ftn_node* node(const ftn_addr& a) { return node_get(&cfg, &a); }
};

TEST_F(FlagsTest, SecondFlagForTheSameNodeIsRefused)
{
    ftn_addr a = addr("2:5020/2");
    struct {
        char kind;
        bool ours;   // held by this process, else left by another one
    } cases[] = {{'b', true}, {'c', false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string path = base(a) + (c.kind == 'c' ? ".csy" : ".bsy");
        EXPECT_EQ(path, out + "/139c0002." + c.kind + "sy");
        // bsy_test answers true while the node is free and false once a flag exists, no matter
        // which process made it.
        EXPECT_TRUE(bsy_test(&a, c.kind, &cfg));
        if (c.ours) {
            log_capture cap(log_capture::file, 5);
            ASSERT_TRUE(bsy_add(&a, c.kind, &cfg));
            EXPECT_TRUE(logged(cap, ' ', "created " + path));
            EXPECT_EQ(read_text(path), std::to_string(os_getpid()) + "\n");
        } else {
            fs::create_directories(out);
            write_text(path, "1\n");  // a process that always runs
        }
        EXPECT_FALSE(bsy_test(&a, c.kind, &cfg));

        std::string refused = "Can't create " + path + ": " + error_text(OS_EEXIST);
        {
            // The refusal is tried at two log levels: its message must stay out of the log at
            // level 4 and appear at level 5. The second attempt also shows that the first one did
            // not disturb the existing flag.
            log_capture cap(log_capture::file, 4);
            EXPECT_FALSE(bsy_add(&a, c.kind, &cfg));
            EXPECT_FALSE(cap.has(refused));
        }
        {
            log_capture cap(log_capture::file, 5);
            EXPECT_FALSE(bsy_add(&a, c.kind, &cfg));
            EXPECT_TRUE(logged(cap, ' ', refused));
        }

        bsy_remove(&a, c.kind, &cfg);
        // Only our own flag goes; another process's flag is left alone.
        EXPECT_EQ(exists(path), !c.ours);
        if (!c.ours) {
            EXPECT_EQ(read_text(path), "1\n");
        }
        fs::remove(path);
    }
}

TEST_F(FlagsTest, UnconfiguredDomainHasNoFlags)
{
    ftn_addr a = addr("2:5020/2@nowhere");
    log_capture cap(log_capture::file);
    EXPECT_FALSE(bsy_add(&a, 'b', &cfg));
    EXPECT_FALSE(bsy_add(&a, 'c', &cfg));
    EXPECT_FALSE(bsy_test(&a, 'b', &cfg));
    hold_node(&a, time_now() + 60, &cfg);
    // With a limit of 1 a single failure completes the run, so the next call covers the path to a
    // hold as well as the try file.
    cfg.tries = 1;
    try_failed(&a, "no route", BAD_CALL, &cfg);
    // Looks at the parent of the outbound, since not even the outbound directory may be made for
    // such an address.
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "something was written for an unknown domain";
}

TEST_F(FlagsTest, OldFlagsAreDeletedFreshOnesMarkTheNode)
{
    ftn_addr a = addr("2:5020/2");
    std::string path = base(a) + ".csy";
    fs::create_directories(out);
    // A flag of 7200 seconds is past a limit of 3600 and goes, one of 60 seconds stays, and a
    // limit of 0 switches the age check off, so 7200 seconds no longer matter. A flag that stays
    // marks the node with its kind.
    struct {
        int kill_old_bsy;
        int age;
        bool deleted;
        char busy;
    } cases[] = {{3600, 7200, true, 0}, {3600, 60, false, 'c'}, {0, 7200, false, 'c'}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kill_old_bsy) + "/" + std::to_string(c.age));
        // The node record outlives a case: the 'c' set by the second case would let the third pass
        // even if nothing had marked the node.
        node(a)->busy = 0;
        write_text(path, "1\n");  // a process that always runs
        ASSERT_TRUE(set_file_time(path.c_str(), time_now() - c.age));
        cfg.kill_old_bsy = c.kill_old_bsy;
        log_capture cap(log_capture::file);
        bsy_check_old(&a, path.c_str(), &cfg);
        EXPECT_EQ(exists(path), !c.deleted);
        EXPECT_EQ(node(a)->busy, c.busy);
        EXPECT_EQ(logged(cap, '+', "found old .csy file for 2:5020/2@fidonet"), c.deleted);
        fs::remove(path);
    }
}

TEST_F(FlagsTest, BsyWinsOverCsyInEitherOrder)
{
    ftn_addr a = addr("2:5020/2");
    std::string bsy = base(a) + ".bsy", csy = base(a) + ".csy";
    fs::create_directories(out);
    write_text(bsy, "1\n");
    write_text(csy, "2\n");
    // With the bsy file first, the later csy file must not lower the mark from 'b' to 'c'; with
    // the csy file first, the mark must rise from 'c' to 'b'.
    for (bool bsy_first : {true, false}) {
        node(a)->busy = 0;
        bsy_check_old(&a, (bsy_first ? bsy : csy).c_str(), &cfg);
        bsy_check_old(&a, (bsy_first ? csy : bsy).c_str(), &cfg);
        EXPECT_EQ(node(a)->busy, 'b') << (bsy_first ? "bsy first" : "csy first");
    }
}

TEST_F(FlagsTest, DeletedirsRemovesTheEmptyPointDirectory)
{
    ftn_addr p = addr("2:5020/2.7");
    std::string dir = out + "/139c0002.pnt";
    std::string flag = dir + "/00000007.bsy";
    // The directory goes only when it is empty, and then for either of two reasons: deletedirs is
    // set, or the directory was made for the flag. An existing one with deletedirs at 0 stays, and
    // so does one with another file in it, even if the flag made it.
    struct {
        int deletedirs;
        bool other_file;
        bool dir_before;  // the point directory existed before the flag
        bool dir_gone;
    } cases[] = {{1, false, true, true}, {1, true, true, false}, {0, false, true, false},
                 {1, true, false, false}, {0, false, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.deletedirs) + (c.other_file ? " with a file" : "") +
                     (c.dir_before ? " existing" : " made for the flag"));
        cfg.deletedirs = c.deletedirs;
        if (c.dir_before) fs::create_directories(dir);
        ASSERT_TRUE(bsy_add(&p, 'b', &cfg));
        ASSERT_TRUE(exists(flag));
        // An empty file is enough to keep the directory, as its size plays no part.
        if (c.other_file) write_text(dir + "/00000007.out", "");
        bsy_remove(&p, 'b', &cfg);
        EXPECT_FALSE(exists(flag));
        EXPECT_EQ(exists(dir), !c.dir_gone);
        fs::remove_all(dir);
    }
}

TEST_F(FlagsTest, HeldFlagsKeepNoDescriptorOpen)
{
    // The lowest free descriptor shows whether one was left open.
    fs::create_directories(out);
    os_file probe = os_open(out.c_str(), OS_O_RDONLY);
    ASSERT_NE(probe, OS_BAD_FILE);
    os_close(probe);
    std::vector<ftn_addr> held;
    for (int i = 0; i < 20; i++) {
        held.push_back(addr(("2:5020/" + std::to_string(100 + i)).c_str()));
        // The vector may move its elements as it grows, so the pointer given here can be out of
        // date by the time of the removal. Releasing the flags at the end therefore depends on a
        // match by address value, not by pointer.
        ASSERT_TRUE(bsy_add(&held.back(), 'b', &cfg));
    }
    os_file after = os_open(out.c_str(), OS_O_RDONLY);
    // Had a flag kept its file open, it would have taken the number that probe had, and this open
    // would have returned a different one.
    EXPECT_EQ(after, probe);
    os_close(after);
    for (const ftn_addr& a : held) bsy_remove(&a, 'b', &cfg);
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_EQ(std::vector<ftn_addr>(held).size(), 20u);
}

struct dir_case {
    const char* addr;
    bool locked;
    const char* dir;  // the directory the flag lives in, below the outbound's parent
};

// A point counts as known through its node: 3:10/20.5 gets a flag because 3:10/20 is configured,
// while 3:10/21 in the same net does not. Directory names are hex, so net 10 and node 20 give
// 000a0014.pnt, and node 77 gives 004d.
TEST_F(FlagsTest, DirectoriesAreMadeOnlyForKnownPlacesAndGoAgain)
{
    ASSERT_TRUE(ftn_test::feed_all(&cfg, {"node 3:10/20 host.example"}));
    fs::create_directories(out);
    const std::string parent = fs::path(out).parent_path().string();
    const dir_case cases[] = {
        // The domain's own zone: the flag's directories are made ...
        {"2:5020/2", true, "outbound"},
        {"2:5020/77.3", true, "outbound/139c004d.pnt"},
        // ... another zone only for a node that is configured.
        {"3:10/20", true, "outbound.003"},
        {"3:10/20.5", true, "outbound.003/000a0014.pnt"},
        {"3:10/21", false, "outbound.003"},
        {"4:1/1", false, "outbound.004"},
        {"4:1/1.1", false, "outbound.004/00010001.pnt"},
    };
    for (const dir_case& c : cases) {
        SCOPED_TRACE(c.addr);
        ftn_addr a = addr(c.addr);
        EXPECT_EQ(bsy_add(&a, 'b', &cfg), c.locked);
        // One value serves for both checks, because a refused flag must not leave a directory even
        // for a moment after the call.
        EXPECT_EQ(exists(parent + "/" + c.dir), c.locked);
        // Also called for refused addresses, where there is no flag to release and nothing may
        // change.
        bsy_remove(&a, 'b', &cfg);
        // Made for the flag alone, so gone with it; the outbound stays.
        EXPECT_FALSE(exists(parent + "/outbound.003"));
        EXPECT_FALSE(exists(parent + "/outbound.004"));
        EXPECT_FALSE(exists(out + "/139c004d.pnt"));
        EXPECT_TRUE(exists(out));
    }

    // A zone directory that exists (mail waits there) takes flags of any address.
    fs::create_directories(parent + "/outbound.004");
    ftn_addr a = addr("4:1/1");
    EXPECT_TRUE(bsy_add(&a, 'b', &cfg));
    bsy_remove(&a, 'b', &cfg);
    EXPECT_TRUE(exists(parent + "/outbound.004"));
}

TEST_F(FlagsTest, SharedMadeDirectoryGoesWithTheLastFlag)
{
    ftn_addr p1 = addr("2:5020/77.1"), p2 = addr("2:5020/77.2");
    const std::string dir = out + "/139c004d.pnt";
    ASSERT_TRUE(bsy_add(&p1, 'b', &cfg));
    ASSERT_TRUE(bsy_add(&p2, 'b', &cfg));
    bsy_remove(&p1, 'b', &cfg);
    EXPECT_TRUE(exists(dir + "/00000002.bsy"));
    // The first flag made the directory, yet the release of the second has to remove it. The
    // knowledge that it was made for flags must therefore outlive the flag that made it.
    bsy_remove(&p2, 'b', &cfg);
    EXPECT_FALSE(exists(dir));
}

TEST_F(FlagsTest, ThirdFailureInARowHoldsTheNode)
{
    ftn_addr a = addr("2:5020/2");
    std::string tryf = base(a) + ".try", hld = base(a) + ".hld";
    fs::create_directories(out);
    cfg.tries = 3;
    cfg.hold = 600;
    node(a)->hold_until = 0;

    // The wanted numbers are the counters after the step. A failure adds to failed and leaves ok
    // alone; a success adds to ok and clears failed. The five steps end at 1 and 2, one failure
    // short of the limit of 3, so no hold file may appear yet.
    struct step {
        bool ok;
        const char* text;
        unsigned want_ok, want_failed;
    } steps[] = {
        {false, "connect: 111 Connection refused", 0, 1},
        {false, "Timeout!", 0, 2},
        {true, "CONNECT/BND", 1, 0},   // a success resets the run of failures
        {false, "Remote has no needed AKA", 1, 1},
        {false, "Timeout!", 1, 2},
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.text);
        if (s.ok)
            try_succeeded(&a, s.text, &cfg);
        else
            try_failed(&a, s.text, BAD_IO, &cfg);
        try_file t = read_try(tryf);
        ASSERT_TRUE(t.present);
        EXPECT_EQ(t.ok, s.want_ok);
        EXPECT_EQ(t.failed, s.want_failed);
        EXPECT_EQ(t.text, s.text);
        EXPECT_FALSE(exists(hld));
    }

    log_capture cap(log_capture::file);
    // The clock may tick during the call, so the end of the hold is checked against a range: 600
    // seconds after this moment at the earliest, 600 after the call's return at the latest.
    int64_t before = time_now();
    try_failed(&a, "CRAM-MD5 is not supported by remote", BAD_AUTH, &cfg);
    int64_t after = time_now();
    try_file t = read_try(tryf);
    // Reaching the limit clears both counters, including the one success from before, so the next
    // run of failures starts from zero.
    EXPECT_EQ(t.ok, 0u);
    EXPECT_EQ(t.failed, 0u);
    EXPECT_EQ(t.text, "CRAM-MD5 is not supported by remote");

    ASSERT_TRUE(exists(hld));
    std::string held = read_text(hld);
    // stoll stops at the first character that is not part of the number and would accept a
    // trailing line end; comparing the text with the number printed again rules that out.
    long long until = std::stoll(held);
    EXPECT_EQ(held, std::to_string(until));   // the number alone, no line end
    EXPECT_GE(until, before + 600);
    EXPECT_LE(until, after + 600);
    EXPECT_EQ(node(a)->hold_until, until);
    struct tm lt = {};
    time_local(until, &lt);
    char when[32];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &lt);
    EXPECT_TRUE(logged(cap, '+', std::string("holding 2:5020/2@fidonet (") + when + ")"));
}

// Try, hold and link status files that are links to another file (planted
// by someone who shares the outbound) are refused: nothing is written there.
TEST_F(FlagsTest, TryHoldAndStatusFilesThatAreLinksAreRefused)
{
    ftn_addr a = addr("2:5020/2");
    fs::create_directories(out);
    cfg.tries = 3;
    cfg.hold = 600;
    const std::string victim = out + "/../victim";
    // The lambdas capture nothing, so they convert to plain function pointers and three calls with
    // different arguments fit one table.
    struct planted {
        const char* ext;
        void (*write)(const ftn_addr*, config*);
    } files[] = {
        {".try", [](const ftn_addr* x, config* c) { try_failed(x, "Timeout!", BAD_IO, c); }},
        {".hld", [](const ftn_addr* x, config* c) { hold_node(x, time_now() + 600, c); }},
        {".stc", [](const ftn_addr* x, config* c) { ND_set_status("file.zip 1 2", x, c); }},
    };
    for (bool symbolic : {true, false}) {
        for (const planted& p : files) {
            SCOPED_TRACE(std::string(p.ext) + (symbolic ? " symbolic" : " hard"));
            const std::string path = base(a) + p.ext;
            // Clears the links of the previous round, as creating a link fails where the name
            // exists. Removing a link leaves the victim file itself in place.
            for (const planted& q : files) fs::remove(base(a) + q.ext);
            // Must come before the links are made, because a hard link needs an existing target.
            write_text(victim, "keep");
            if (symbolic)
                fs::create_symlink(victim, path);
            else
                fs::create_hard_link(victim, path);
            log_capture cap(log_capture::file);
            p.write(&a, &cfg);
            EXPECT_EQ(read_text(victim), "keep");
            EXPECT_TRUE(logged(cap, '?', "refusing to write `" + path + "': " +
                                             (symbolic ? "it is a symbolic link"
                                                       : "it has more than one link")));
        }
    }
}

TEST_F(FlagsTest, TryFileEdges)
{
    ftn_addr a = addr("2:5020/2");
    std::string tryf = base(a) + ".try";
    fs::create_directories(out);
    // Writes a bare header with an empty text, low byte first: 0x1234 becomes the bytes 34 and 12.
    auto counters = [&](unsigned ok, unsigned failed) {
        std::string raw = {(char)(ok & 0xff), (char)(ok >> 8), (char)(failed & 0xff),
                           (char)(failed >> 8), 0};
        write_text(tryf, raw);
    };

    cfg.tries = 0;   // try files switched off: nothing is read or written
    try_failed(&a, "x", BAD_CALL, &cfg);
    try_succeeded(&a, "CONNECT/BND", &cfg);
    EXPECT_FALSE(exists(tryf));

    cfg.tries = 5;
    // The length is given because the literal holds a zero byte, at which the string would
    // otherwise end. If the fragment were used, the success count would come out as 7 instead of
    // 0.
    write_text(tryf, std::string("\x07\x00\x02", 3));   // too short: zeros
    // A null message is stored as an empty text with length byte 0.
    try_failed(&a, nullptr, BAD_CALL, &cfg);
    try_file t = read_try(tryf);
    EXPECT_EQ(t.ok, 0u);
    EXPECT_EQ(t.failed, 1u);
    EXPECT_EQ(t.text, "");

    counters(0xffff, 4);   // counts wrap at 65536
    // The success turns 65535 into 0 and clears the 4 failures, so both counters read 0 without a
    // hold being involved.
    try_succeeded(&a, "CONNECT/BND", &cfg);
    t = read_try(tryf);
    EXPECT_EQ(t.ok, 0u);
    EXPECT_EQ(t.failed, 0u);

    // A run left longer than `try` (lowered by a reload) holds at once.
    counters(9, 7);
    // The count goes from 7 to 8 and never equals the limit of 5, so the hold needs a comparison
    // for at least the limit.
    try_failed(&a, "Timeout!", BAD_IO, &cfg);
    t = read_try(tryf);
    EXPECT_EQ(t.ok, 0u);
    EXPECT_EQ(t.failed, 0u);
    EXPECT_TRUE(exists(base(a) + ".hld"));

    // The highest limit keeps 0x0102 plus one from causing a hold that would clear the counters.
    // Both values have two different bytes, so a swapped byte order would show.
    cfg.tries = 65535;
    counters(0x1234, 0x0102);
    // The length has only one byte, so 300 characters are cut to 255.
    std::string long_msg(300, 'm');
    try_failed(&a, long_msg.c_str(), BAD_MERR, &cfg);
    t = read_try(tryf);
    EXPECT_EQ(t.ok, 0x1234u);
    EXPECT_EQ(t.failed, 0x0103u);
    EXPECT_EQ(t.text, std::string(255, 'm'));
}

TEST_F(FlagsTest, ReadHoldKeepsOnlyAHoldInTheFuture)
{
    ftn_addr a = addr("2:5020/2");
    std::string hld = base(a) + ".hld";
    fs::create_directories(out);
    int64_t later = time_now() + 3600;
    // A hold counts only if the content is one number that lies in the future. Blanks before it
    // and a line end after it are accepted, a letter after it is not, and the twenty digits do not
    // fit into 64 bits. In the rejected cases the file is deleted and the node's hold becomes 0.
    struct {
        std::string content;
        int64_t hold_until;
        bool kept;
    } cases[] = {
        {std::to_string(later), later, true},
        {std::to_string(time_now() - 10), 0, false},
        {" " + std::to_string(later) + "\n", later, true},
        {"soon", 0, false},
        {std::to_string(later) + "x", 0, false},
        {"99999999999999999999", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // A value that no case expects, so a result of 0 proves that read_hold reset the field.
        node(a)->hold_until = 12345;
        write_text(hld, c.content);
        read_hold(&a, hld.c_str(), &cfg);
        EXPECT_EQ(node(a)->hold_until, c.hold_until);
        EXPECT_EQ(exists(hld), c.kept);
    }

    // Not in the node list: the file is not even looked at.
    ftn_addr stranger = addr("2:5020/99");
    std::string other = base(stranger) + ".hld";
    // The time 1 is long past, so for a listed node this file would be deleted.
    write_text(other, "1");
    read_hold(&stranger, other.c_str(), &cfg);
    EXPECT_TRUE(exists(other));
}

// The only case that calls bsy_touch, so its first call is the process's
// first refresh and must happen; the time of the last refresh is
// process-wide, so a repeated run within a minute cannot start afresh.
TEST_F(FlagsTest, TouchRefreshesHeldFlagsAtMostOnceAMinute)
{
    static int runs = 0;
    if (runs++) GTEST_SKIP() << "the refresh clock already ran in this process";
    ftn_addr a = addr("2:5020/2"), p = addr("2:5020/2.7");
    ASSERT_TRUE(bsy_add(&a, 'b', &cfg));
    // The second flag differs in kind and lies in a point directory, so the refresh has to cover
    // more than the bsy files of nodes.
    ASSERT_TRUE(bsy_add(&p, 'c', &cfg));
    std::string fa = base(a) + ".bsy", fp = base(p) + ".csy";
    int64_t old = time_now() - 3600;
    for (const std::string& f : {fa, fp}) ASSERT_TRUE(set_file_time(f.c_str(), old));

    log_capture cap(log_capture::file);
    int64_t before = time_now();
    bsy_touch(&cfg);
    int64_t after = time_now();
    for (const std::string& f : {fa, fp}) {
        EXPECT_GE(mtime_of(f), before) << f;
        EXPECT_LE(mtime_of(f), after) << f;
        EXPECT_TRUE(cap.has("touched " + f));
    }

    // Sets the old time again, so that a second refresh would be visible; the call that follows
    // comes too soon and must leave it.
    for (const std::string& f : {fa, fp}) ASSERT_TRUE(set_file_time(f.c_str(), old));
    bsy_touch(&cfg);
    for (const std::string& f : {fa, fp}) EXPECT_EQ(mtime_of(f), old) << f;

    bsy_remove(&a, 'b', &cfg);
    bsy_remove(&p, 'c', &cfg);
}

TEST_F(FlagsTest, RemoveAllReleasesEveryFlag)
{
    ftn_addr a = addr("2:5020/2"), p = addr("2:5020/2.7");
    ASSERT_TRUE(bsy_add(&a, 'b', &cfg));
    ASSERT_TRUE(bsy_add(&a, 'c', &cfg));
    ASSERT_TRUE(bsy_add(&p, 'b', &cfg));
    bsy_remove(&a, 'c', &cfg);   // leaves a free entry among held ones

    log_capture cap(log_capture::file, 6);
    // The entry freed above may lie between the two held ones, so a walk that stopped at the first
    // free entry would leave the point's flag behind.
    bsy_remove_all(&cfg);
    EXPECT_FALSE(exists(base(a) + ".bsy"));
    EXPECT_FALSE(exists(base(p) + ".bsy"));
    EXPECT_TRUE(cap.has("bsy_remove_all: done"));

    // Freed entries are taken again by new flags.
    ASSERT_TRUE(bsy_add(&p, 'c', &cfg));
    bsy_remove(&p, 'c', &cfg);
    EXPECT_FALSE(exists(base(p) + ".csy"));
}

} // namespace
