// Request processing through SRIF files: the paths, the SRIF text, the
// response list read back as untrusted input, and the two passes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "exec/srif.h"
#include "ftn/ftn_test_util.h"
#include "support/temp_tree.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/sys.h"

namespace {

namespace fs = std::filesystem;
using ftn_test::addr_of;
using ftn_test::log_capture;

// Reads in binary so that "\r\n" and other bytes reach the comparisons unchanged. A file that
// cannot be opened gives "", the same as an empty one, so tests that care about existence ask
// fs::exists.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A copy of the queue_item fields the tests compare. It holds the path by value, so a vector of
// these can be compared whole against a literal list.
struct item_view {
    std::string path;
    char action;
    char flavour;
    char kind;
    bool operator==(const item_view& o) const
    {
        return path == o.path && action == o.action && flavour == o.flavour && kind == o.kind;
    }
};
std::ostream& operator<<(std::ostream& os, const item_view& v)
{
    // An action of 0 is a NUL character and would be invisible in a failure message, so it prints
    // as '0'.
    return os << v.path << " action=" << (v.action ? v.action : '0') << " flavour=" << v.flavour;
}

class Srif : public ::testing::Test {
protected:
    // Must stay declared before dir: members are initialised in declaration order and dir is taken
    // from tree.path.
    temp_tree tree{"srif"};
    fs::path dir = tree.path;
    config cfg;
    std::string out, files;
    // A node and a point under that same node. remote() hands out a pointer to this array, so an
    // exec_remote made there must not outlive the fixture.
    ftn_addr addrs[2] = {addr_of("fidonet", 2, 5020, 1, 0), addr_of("fidonet", 2, 5020, 1, 3)};

    void SetUp() override
    {
        out = (dir / "out").string();
        files = (dir / "files").string();
        fs::create_directories(out);
        fs::create_directories(files);
        // The domain's default zone is 2, the zone of both addrs, so their files land directly in
        // out and not in a directory with a zone suffix. A failed ASSERT here also keeps the test
        // body from running.
        ASSERT_TRUE(ftn_test::feed_all(&cfg, {"domain fidonet " + out + " 2", "address 2:5020/9999"}));
    }
    std::string put(const std::string& name, const std::string& text = "data")
    {
        std::string p = files + "/" + name;
        // The temporary stream is destroyed at the end of this statement, so the data is flushed
        // and the file closed before the caller uses the path. An existing file of that name is
        // replaced.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    exec_remote remote(bool prot, bool listed)
    {
        exec_remote r;
        r.addrs = addrs;
        r.count = 2;
        r.is_protected = prot;
        r.listed = listed;
        r.host = "127.0.0.1";
        r.peer_ip = "127.0.0.1";
        return r;
    }
    // Flattens the linked list in queue order; a null queue gives an empty vector. It does not
    // free the items, so callers still call queue_free.
    static std::vector<item_view> items(queue_item* q)
    {
        std::vector<item_view> v;
        for (; q; q = q->next) v.push_back({q->path, q->action, q->flavour, q->kind});
        return v;
    }
};

TEST_F(Srif, PathsFromTheOutboundBase)
{
    std::string srif, rsp;
    ASSERT_TRUE(mksrifpaths(&addrs[0], srif, rsp, &cfg));
    // Net and node are four hex digits each: 5020 is 139c and 1 is 0001. A point adds a .pnt
    // directory named after its node and an eight-digit file name, so point 3 becomes
    // 139c0001.pnt/00000003.
    EXPECT_EQ(srif, out + "/139c0001.srf");
    EXPECT_EQ(rsp, out + "/139c0001.rsp");
    ASSERT_TRUE(mksrifpaths(&addrs[1], srif, rsp, &cfg));
    EXPECT_EQ(srif, out + "/139c0001.pnt/00000003.srf");
    // No domain line names this domain, so there is no outbound directory to build a path from and
    // the call reports failure.
    ftn_addr unknown = addr_of("nosuchnet", 9, 1, 1, 0);
    EXPECT_FALSE(mksrifpaths(&unknown, srif, rsp, &cfg));
}

TEST_F(Srif, FileCarriesTheRequestAndTheRemote)
{
    const std::string srif = out + "/x.srf";
    for (bool prot : {true, false}) {
        // The two flags are given opposite values, so a status line that followed the wrong flag
        // would show up. Both rounds write the same path, and the exact comparison also proves
        // that the second write replaces the first.
        exec_remote r = remote(prot, !prot);
        // The host holds a newline followed by a forged keyword line. The expected text has no
        // trace of it: CallerID carries peer_ip.
        r.host = "bad\nRequestList /etc/passwd";
        ASSERT_TRUE(write_srif(srif.c_str(), r, "/in/0000abcd.req", "/out/x.rsp"));
        EXPECT_EQ(slurp(srif), std::string("Sysop sysop\n"
                                           "AKA 2:5020/1@fidonet\n"
                                           "AKA 2:5020/1.3@fidonet\n"
                                           "Baud 115200\n"
                                           "Time -1\n"
                                           "RequestList /in/0000abcd.req\n"
                                           "ResponseList /out/x.rsp\n"
                                           "RemoteStatus ") +
                                   (prot ? "PROTECTED" : "UNPROTECTED") +
                                   "\nSystemStatus " + (prot ? "UNLISTED" : "LISTED") +
                                   "\nCallerID 127.0.0.1\n"
                                   "SessionType OTHER\n");
    }
    // The parent directories do not exist. write_srif returns false and does not create them.
    EXPECT_FALSE(write_srif((out + "/no/such/dir/x.srf").c_str(), remote(true, true), "/in/a.req",
                            "/out/x.rsp"));
}

// The Sysop line carries the name the remote sent, one printable word;
// without one it keeps the fixed "sysop".
TEST_F(Srif, SysopLineNamesTheRemotesSysop)
{
    const std::string srif = out + "/s.srf";
    // A space becomes '_' and a newline becomes the four characters \x0a, so the name stays one
    // word on one line whatever was sent.
    struct {
        const char* sent;
        const char* line;
    } cases[] = {
        {nullptr, "Sysop sysop\n"},
        {"", "Sysop sysop\n"},
        {"Ann Example", "Sysop Ann_Example\n"},
        {"Eve\nRequestList /etc/passwd", "Sysop Eve\\x0aRequestList_/etc/passwd\n"},
    };
    for (const auto& c : cases) {
        exec_remote r = remote(true, true);
        r.sysop = c.sent;
        ASSERT_TRUE(write_srif(srif.c_str(), r, "/in/a.req", "/out/x.rsp"));
        std::string text = slurp(srif);
        // Takes the first line with its newline. If the text had no newline, npos + 1 wraps to 0
        // and the comparison fails against an empty string.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.line) << (c.sent ? c.sent : "null");
        EXPECT_EQ(text.find("\nRequestList /etc/passwd"), std::string::npos);
    }
}

TEST_F(Srif, ResponseListPredictorsAndBadLines)
{
    const std::string a = put("a.zip"), b = put("b.zip"), c = put("c.zip");
    const std::string rsp = out + "/list.rsp";
    // The predictors '=', '-' and '+' give the actions 'd', 'a' and 0. A path ends at the first
    // space, so " and more words" is dropped, and a trailing '\r' is not part of the name. Refused
    // lines are skipped one by one without ending the read.
    std::ofstream(rsp, std::ios::binary)
        << "=" << a << "\n"
        << "-" << b << " and more words\n"
        << "\n"
        << "+" << c << "\r\n"
        << "!" << a << "\n"
        << a << "\n"                       // no predictor
        << "+relative/c.zip\n"
        << "+" << files << "\n"            // a directory
        << "+" << files << "/missing.zip\n"
        << "+\n"
        << "+" << std::string(300, 'x') << "\n"
        << "+" << a << "\n";               // still read after all that
    log_capture log;
    // Starts from a queue that already holds an item, to show that parse_response appends to what
    // it is given and leaves the earlier entry as it was.
    queue_item* q = queue_append(nullptr, "/already/queued.pkt", &addrs[0], 'c', 0, 'm', &cfg);
    q = parse_response(q, rsp.c_str(), &addrs[0], &cfg);
    // New items follow in list order with flavour 'h' and kind 0. The path a appears twice, with
    // actions 'd' and 0, because a repeated file is not merged with its earlier entry.
    std::vector<item_view> want = {{"/already/queued.pkt", 0, 'c', 'm'},
                                   {a, 'd', 'h', 0},
                                   {b, 'a', 'h', 0},
                                   {c, 0, 'h', 0},
                                   {a, 0, 'h', 0}};
    EXPECT_EQ(items(q), want);
    for (queue_item* i = q; i; i = i->next)
        EXPECT_EQ(addr_compare(&i->address, &addrs[0]), 0) << i->path;
    EXPECT_TRUE(log.has("parse_response: add file `" + a + "' to queue", 4));
    EXPECT_TRUE(log.has("parse_response: unknown predictor `!', ignored response file `" + a + "'", 2));
    // A line without a predictor loses its first character to the predictor check: the leading '/'
    // is reported as unknown and the rest of the path, a.substr(1), is what the message names.
    EXPECT_TRUE(log.has("parse_response: unknown predictor `/', ignored response file `" + a.substr(1) + "'", 2));
    EXPECT_TRUE(log.has("parse_response: `relative/c.zip' is not a full path, ignored", 2));
    EXPECT_TRUE(log.has("parse_response: `" + files + "' is not a plain file, ignored", 2));
    EXPECT_TRUE(log.has("parse_response: overlong line in `" + rsp + "' ignored", 2));
    queue_free(q);
}

// Where '/' alone starts a full path, a drive letter or a backslash names
// a file relative to the daemon's working directory: not the processor's.
TEST_F(Srif, ResponseListForeignFullPathsAreRelativeHere)
{
    if (PATH_SEP != '/') GTEST_SKIP() << "drive letters are full paths here";
    // The working directory belongs to the whole process. It is moved to files so that both names
    // below really exist as relative paths; a refusal then comes from the form of the path and not
    // from a missing file.
    const fs::path was = fs::current_path();
    fs::current_path(files);
    put("C:x.zip");
    put("\\x.zip");
    const std::string rsp = out + "/foreign.rsp";
    std::ofstream(rsp, std::ios::binary) << "+C:x.zip\n=\\x.zip\n";
    log_capture log;
    queue_item* q = parse_response(nullptr, rsp.c_str(), &addrs[0], &cfg);
    // Restored before the checks, with no ASSERT in between that could return early and leave
    // later tests in a directory that is about to go away.
    fs::current_path(was);
    EXPECT_EQ(items(q), std::vector<item_view>{});
    EXPECT_TRUE(log.has("parse_response: `C:x.zip' is not a full path, ignored", 2));
    // The backslash itself is logged as the escape \x5c, followed by x.zip.
    EXPECT_TRUE(log.has("parse_response: `\\x5cx.zip' is not a full path, ignored", 2));
    queue_free(q);
}

TEST_F(Srif, ResponseListMissingEmptyOrHuge)
{
    log_capture log;
    const std::string missing = out + "/missing.rsp";
    EXPECT_EQ(parse_response(nullptr, missing.c_str(), &addrs[0], &cfg), nullptr);
    bool logged = false;
    for (const auto& l : log.lines())
        logged |= l.level == 1 && l.text.rfind("parse_response: " + missing + ": ", 0) == 0;
    EXPECT_TRUE(logged);

    const std::string empty = out + "/empty.rsp";
    std::ofstream(empty).close();
    EXPECT_EQ(parse_response(nullptr, empty.c_str(), &addrs[0], &cfg), nullptr);
    EXPECT_TRUE(log.has("SRIF response file is empty", 3));

    const std::string a = put("a.zip");
    const std::string huge = out + "/huge.rsp";
    {
        std::ofstream f(huge);
        // The loop must write more lines than RESPONSE_FILES_MAX for the cap to be reached. All
        // name the same file, and since duplicates count separately one real file is enough.
        for (int i = 0; i < 10000; i++) f << "+" << a << "\n";
    }
    queue_item* q = parse_response(nullptr, huge.c_str(), &addrs[0], &cfg);
    EXPECT_EQ(items(q).size(), (size_t)RESPONSE_FILES_MAX);
    EXPECT_TRUE(log.has("parse_response: more than " + std::to_string(RESPONSE_FILES_MAX) +
                            " files in `" + huge + "', the rest ignored", 2));
    queue_free(q);

    // Lines that queue nothing still end somewhere.
    {
        std::ofstream f(huge);
        // Reopening truncates the earlier list. An unknown predictor queues nothing, so the file
        // cap never applies and the line cap has to stop the read.
        for (int i = 0; i < RESPONSE_LINES_MAX + 10; i++) f << "?junk\n";
    }
    log.clear();
    EXPECT_EQ(parse_response(nullptr, huge.c_str(), &addrs[0], &cfg), nullptr);
    EXPECT_TRUE(log.has("parse_response: `" + huge + "' has more than " +
                            std::to_string(RESPONSE_LINES_MAX) + " lines, the rest ignored", 2));
}

// A processor rule runs only at the end of the batch; a plain rule only in
// the receipt pass.
TEST_F(Srif, ProcessorRunsAtTheEndOfTheBatch)
{
    const std::string a = put("a.zip");
    const std::string proc = (dir / "proc.sh").string();
    // The script receives the SRIF path as $1, saves a copy before srif_fill removes the original,
    // reads the ResponseList path out of it and writes one answer there. Exit code 5 shows that a
    // non-zero result does not discard the response.
    std::ofstream(proc) << "srif=$1\n"
                           "cp \"$srif\" " << dir.string() << "/seen.srf\n"
                           "rsp=$(sed -n 's/^ResponseList //p' \"$srif\")\n"
                           "echo '=" << a << "' > \"$rsp\"\n"
                           "exit 5\n";
    const std::string plain_log = (dir / "plain.log").string();
    flag_exec_rule r1;
    r1.command = "/bin/sh " + proc + " *S";
    r1.mask = "*.req";
    flag_exec_rule r2;
    r2.command = "echo *F >> " + plain_log;
    r2.mask = "*.req";
    r2.immediate = true;
    // Both rules match the same mask, so what separates them is the pass in which srif_fill is
    // called.
    cfg.flag_exec_rules = {r1, r2};
    const std::string req = (dir / "0000abcd.req").string();
    std::ofstream(req) << "a.zip\n";

    log_capture log;
    receipt_action* actions = nullptr;
    // Receipt pass (fifth argument true): the plain rule runs and logs the request path from *F,
    // while the processor has not run and the request must survive for the later pass.
    queue_item* q = srif_fill(&actions, nullptr, req.c_str(), remote(true, true), true, &cfg);
    EXPECT_EQ(q, nullptr);
    EXPECT_TRUE(fs::exists(req));
    EXPECT_FALSE(fs::exists(dir / "seen.srf"));
    EXPECT_EQ(slurp(plain_log), req + "\n");

    // End of the batch: the processor's answer is queued, then the request, the SRIF and the
    // response list are all gone from disk.
    q = srif_fill(&actions, q, req.c_str(), remote(true, true), false, &cfg);
    EXPECT_EQ(items(q), (std::vector<item_view>{{a, 'd', 'h', 0}}));
    EXPECT_EQ(slurp(plain_log), req + "\n");  // not run a second time
    EXPECT_FALSE(fs::exists(req));
    EXPECT_FALSE(fs::exists(out + "/139c0001.srf"));
    EXPECT_FALSE(fs::exists(out + "/139c0001.rsp"));
    EXPECT_TRUE(log.has("rc=5", 3));
    std::string seen = slurp((dir / "seen.srf").string());
    EXPECT_NE(seen.find("RequestList " + req + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("ResponseList " + out + "/139c0001.rsp\n"), std::string::npos) << seen;
    EXPECT_EQ(actions, nullptr);
    queue_free(q);
}

TEST_F(Srif, LeftoverResponseIsNotTakenForTheAnswer)
{
    const std::string a = put("a.zip");
    // A list left at the very path this remote's response would use. Were it read, a.zip would be
    // queued with action 'd' although no processor answered.
    std::ofstream(out + "/139c0001.rsp") << "=" << a << "\n";
    flag_exec_rule r;
    // The command cannot be found, which the shell reports as 127. The request is still removed,
    // so it is not kept for another try.
    r.command = "/no/such/processor *S";
    r.mask = "*.req";
    cfg.flag_exec_rules = {r};
    const std::string req = (dir / "0000abcd.req").string();
    std::ofstream(req) << "a.zip\n";
    log_capture log;
    queue_item* q = srif_fill(nullptr, nullptr, req.c_str(), remote(false, false), false, &cfg);
    EXPECT_EQ(q, nullptr);
    EXPECT_TRUE(log.has("rc=127", 3));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(fs::exists(req));
}

TEST_F(Srif, NoOutboundForTheRemote)
{
    flag_exec_rule r;
    // The command would leave a file named ran behind. Without an outbound path there is no SRIF
    // to put in place of *S, so the processor must not start and the marker must stay absent.
    r.command = "touch " + (dir / "ran").string() + " *S";
    r.mask = "*.req";
    cfg.flag_exec_rules = {r};
    ftn_addr unknown = addr_of("nosuchnet", 9, 1, 1, 0);
    exec_remote rem = remote(true, true);
    rem.addrs = &unknown;
    rem.count = 1;
    log_capture log;
    EXPECT_EQ(srif_fill(nullptr, nullptr, "/in/x.req", rem, false, &cfg), nullptr);
    EXPECT_TRUE(log.has("mksrifpaths: error", 1));
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

} // namespace
