// The handshake handlers of both sides, driven directly on a session record
// and a configuration read from a throw-away file: what each side queues
// and in which order, how the remote's options, addresses and password
// settle the session, and every refusal with its message and log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/bsy.h"
#include "outbound/queue.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "process/options.h"
#include "protocol/cram.h"
#include "protocol/crypt.h"
#include "protocol/driver.h"
#include "protocol/handshake.h"
#include "protocol/md5.h"
#include "support/blocks.h"
#include "support/cram_digest.h"
#include "support/log_capture.h"
#include "support/temp_tree.h"
#include "support/norvp_peer.h"
#include "util/str.h"

namespace {

// The commands queued so far, decoded (they are queued in clear unless the
// cipher was already on).
std::vector<cmd> queued(session_state& s) { return queued_commands(s, false); }

// load() puts the test directory in place of @D@. Nodes 2, 6 and 8 share a password, so a remote
// may present them together; node 4 has a different one, node 5 has none, and nodes 3 and 7 carry
// the two MD5 settings. The tests rely on these relations.
const char* const BASE_CONFIG =
    "domain fidonet @D@/outbound 2\n"
    "address 2:5020/1@fidonet 2:5020/1.1@fidonet\n"
    "sysname \"Test System\"\n"
    "sysop \"Test Sysop\"\n"
    "location \"Test City\"\n"
    "nodeinfo \"TCP,IBN\"\n"
    "inbound @D@/in\n"
    "inbound-nonsecure @D@/unsec\n"
    "node 2:5020/2 - secret\n"
    "node 2:5020/3 - md5pass -md\n"
    "node 2:5020/4 - other\n"
    "node 2:5020/5\n"
    "node 2:5020/6 - secret -nd\n"
    "node 2:5020/7 - nomdpass -nomd\n"
    "node 2:5020/8 - secret -nr\n";

// The options that are set, by name, in a fixed order.
std::string option_names(const session_options& o)
{
    std::string out;
    auto add = [&](bool set, const char* name) {
        if (!set) return;
        if (!out.empty()) out += ' ';
        out += name;
    };
    // Comparing one string checks the whole set at once, so an option set by mistake fails a test
    // too. The md5 and crypt fields are left out and checked on their own.
    add(o.we_want_nr, "we_want_nr");
    add(o.we_nr, "we_nr");
    add(o.remote_nr, "remote_nr");
    add(o.we_nd, "we_nd");
    add(o.remote_nd, "remote_nd");
    add(o.remote_nda, "remote_nda");
    return out;
}

// A fresh session that may encrypt stands at offered, and OPT CRYPT from the remote moves it to
// agreed. With opt_no_crypt set the same line leads to asked.
constexpr crypt_state OFFERED = crypt_state::offered;
constexpr crypt_state AGREED = crypt_state::agreed;

// Drives the handlers directly: feed() hands one message to its handler, and the answers are read
// from the command queue. A test calls load(), then open(), usually greet(), and then feeds
// messages in the order under test.
class Handshake : public ::testing::Test {
protected:
    temp_tree tree{"hs"};
    std::filesystem::path dir = tree.path;
    // Null until load() runs; SetUp does not load because many tests add lines of their own.
    config* cfg = nullptr;
    session_state s;
    log_capture log;

    void SetUp() override
    {
        std::filesystem::create_directories(dir / "in");
        std::filesystem::create_directories(dir / "unsec");
        std::filesystem::create_directories(dir / "outbound");
        // These switches are process-wide and outlive the fixture, so they are put back before and
        // after each test.
        opt_no_md5 = 0;
        opt_no_crypt = 0;
    }

    void TearDown() override
    {
        // Comes before the delete because releasing the busy flags needs the configuration.
        reset();
        delete cfg;
        cfg = nullptr;
        opt_no_md5 = 0;
        opt_no_crypt = 0;
    }

    void load(const std::string& extra = "")
    {
        std::string text = std::string(BASE_CONFIG) + extra;
        // Replaces the marks one by one until none is left, so "inbound @D@/in" ends up under the
        // test directory.
        for (size_t i; (i = text.find("@D@")) != std::string::npos;)
            text.replace(i, 3, dir.string());
        std::string path = (dir / "norvd.conf").string();
        // The temporary stream closes at the end of the statement, so the text is written out
        // before it is read back.
        std::ofstream(path) << text;
        // An earlier configuration is not freed here; a test that loads twice deletes it first.
        cfg = new config;
        ASSERT_EQ(1, config_read_file(cfg, path.c_str()));
    }

    ftn_node* node(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(1, addr_parse(text, &a, cfg));
        addr_complete(&a, cfg);
        return node_get(cfg, &a);
    }

    // Releases the busy flags of the session so far and starts afresh.
    void reset()
    {
        // Only the first n_locked_addrs entries hold flags of this session. The ones behind them
        // may be busy with another process, and their flags must stay.
        for (int i = 0; i < s.hs.n_locked_addrs; i++) bsy_remove(&s.hs.remote_addrs[i], 'b', cfg);
        // Rebuilding the record in place gives each field its initial value while its address
        // stays the same.
        std::destroy_at(&s);
        std::construct_at(&s);
        log.clear();
    }

    // A session as the session start leaves it: answering when called is
    // null, else calling that node.
    void open(const char* called = nullptr, os_socket sock = OS_BAD_SOCKET)
    {
        reset();
        // reset() and node() both use cfg, so load() has to come first. Without a socket the
        // session has no peer address to check.
        session_open(&s, sock, called ? node(called) : nullptr, cfg);
        s.peer_host = "127.0.0.1";
    }

    int feed(int type, const std::string& text)
    {
        // Handlers take a writable, zero-terminated string, so they get a private copy; len leaves
        // the zero out.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back(0);
        char* arg = buf.data();
        int len = (int)text.size();
        // The result is the handler's own: the tests read 1 as carry on and 0 as end of session.
        switch (type) {
        case M_NUL: return handle_M_NUL(&s, arg, len, cfg);
        case M_ADR: return handle_M_ADR(&s, arg, len, cfg);
        case M_PWD: return handle_M_PWD(&s, arg, len, cfg);
        case M_OK: return handle_M_OK(&s, arg, len, cfg);
        case M_ERR: return rerror(&s, arg, len, cfg);
        case M_BSY: return handle_M_BSY(&s, arg, len, cfg);
        }
        ADD_FAILURE() << "no handler for " << type;
        return -1;
    }

    // The answering side's greeting, then forget what it queued.
    void greet()
    {
        // Serves the calling side as well. What remains is the session state, such as the
        // challenge we sent.
        send_greeting(&s, cfg);
        s.frame.cmd_queue.clear();
    }

    void clear_queue()
    {
        s.frame.cmd_queue.clear();
    }

    std::string challenge_answer(const char* password)
    {
        // Uses the challenge of the current session, so it must follow greet() and cannot be kept
        // over an open().
        char digest[CRAM_DIGEST_LEN + 1];
        EXPECT_EQ(1, cram_digest(password, &s.hs.challenge, digest));
        return digest;
    }

    bool logged(int level, const std::string& text) const
    {
        return log.has(level, text);
    }
    bool logged_part(const std::string& part) const
    {
        return log.contains(part);
    }
    void expect_no_password_logged()
    {
        // The search is for substrings, so a test that calls this must not log words such as
        // "other" for another reason.
        for (const char* p : {"secret", "md5pass", "other", "nomdpass", "wrongpass"})
            EXPECT_FALSE(logged_part(p)) << p;
    }

    std::string bsy_path(const char* addr)
    {
        ftn_addr a;
        EXPECT_EQ(1, addr_parse(addr, &a, cfg));
        addr_complete(&a, cfg);
        char base[PATH_BUF];
        addr_outbound_base(base, &a, cfg);
        return std::string(base) + ".bsy";
    }
};

// ---------------------------------------------------------------- greeting

TEST_F(Handshake, AnsweringGreetingOffersChallengeFirst)
{
    // -5400 seconds is an hour and a half west, shown as -0130 in the TIME line.
    load("tzoff -5400\n");
    open();
    send_greeting(&s, cfg);
    std::vector<cmd> q = queued(s);
    // One challenge, four lines about the system, TIME and VER make seven M_NULs; M_ADR comes
    // last.
    ASSERT_EQ(q.size(), 8u);
    for (int i = 0; i < 7; i++) EXPECT_EQ(q[i].type, M_NUL) << i;
    EXPECT_TRUE(std::regex_match(q[0].text, std::regex("OPT CRAM-MD5-[0-9a-f]{32}")))
        << q[0].text;
    char hex[CHALLENGE_HEX_SIZE];
    // The digits sent must spell the stored challenge, 32 for its 16 bytes, since the remote's
    // answer is judged against the stored one.
    challenge_hex(s.hs.challenge, hex);
    EXPECT_EQ(q[0].text, std::string("OPT CRAM-MD5-") + hex);
    EXPECT_EQ(s.hs.challenge.len, 16);
    EXPECT_TRUE(s.hs.opt.md5);
    EXPECT_EQ(q[1].text, "SYS Test System");
    EXPECT_EQ(q[2].text, "ZYZ Test Sysop");
    EXPECT_EQ(q[3].text, "LOC Test City");
    EXPECT_EQ(q[4].text, "NDL TCP,IBN");
    EXPECT_TRUE(std::regex_match(
        q[5].text, std::regex("TIME (Sun|Mon|Tue|Wed|Thu|Fri|Sat), [ 123][0-9] "
                              "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                              "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} -0130")))
        << q[5].text;
    EXPECT_EQ(q[6].text, std::string("VER norvd/0.9.6a-173/") + os_name() + " norvp/1.1");
    EXPECT_EQ(q[7].type, M_ADR);
    // Each address is written with a space before it, the first one too.
    EXPECT_EQ(q[7].text, " 2:5020/1@fidonet 2:5020/1.1@fidonet");
}

TEST_F(Handshake, AnsweringGreetingWithoutMd5OrWithDeferredAddress)
{
    // A hide-aka rule depends on who is at the other end, so the answering side holds its M_ADR
    // back until it has seen the remote's.
    load("tzoff 3600\nhide-aka 2:5020/1.1 2:5020/99*\n");
    opt_no_md5 = 1;
    open();
    EXPECT_EQ(s.hs.adr_deferred, 1);
    send_greeting(&s, cfg);
    std::vector<cmd> q = queued(s);
    // The eight commands of the full greeting less the challenge and M_ADR.
    ASSERT_EQ(q.size(), 6u);
    EXPECT_EQ(q[0].text, "SYS Test System");
    EXPECT_EQ(q[4].text.substr(q[4].text.size() - 6), " +0100");
    EXPECT_EQ(q[5].text.compare(0, 10, "VER norvd/"), 0);
    EXPECT_FALSE(s.hs.opt.md5);
    EXPECT_FALSE(s.hs.challenge_set);
}

TEST_F(Handshake, CallingGreetingEndsWithOptions)
{
    // Node 8 adds NR to the options; node 6 is set to ND alone and announces both NR and ND. CRYPT
    // comes last unless opt_no_crypt is set.
    struct {
        const char* called;
        int no_crypt;
        const char* opt;
    } cases[] = {
        {"2:5020/2", 0, "OPT NDA CRYPT"},
        {"2:5020/2", 1, "OPT NDA"},
        {"2:5020/8", 1, "OPT NDA NR"},
        {"2:5020/6", 0, "OPT NDA NR ND CRYPT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.called) + " " + c.opt);
        // open() keeps the configuration, so it is loaded once for the four cases.
        if (!cfg) load("hide-aka 2:5020/1.1 2:5020/99*\n");
        opt_no_crypt = c.no_crypt;
        open(c.called);
        send_greeting(&s, cfg);
        std::vector<cmd> q = queued(s);
        ASSERT_EQ(q.size(), 8u);
        EXPECT_EQ(q[0].text, "SYS Test System");
        EXPECT_EQ(q[3].text, "NDL TCP,IBN");
        EXPECT_EQ(q[4].text.compare(0, 5, "TIME "), 0);
        EXPECT_EQ(q[5].text.compare(0, 10, "VER norvd/"), 0);
        // Deferral is for the answering side only.
        EXPECT_EQ(q[6].type, M_ADR);
        EXPECT_EQ(q[6].text, " 2:5020/1@fidonet 2:5020/1.1@fidonet");
        EXPECT_EQ(q[7].type, M_NUL);
        EXPECT_EQ(q[7].text, c.opt);
        EXPECT_FALSE(s.hs.challenge_set);
    }
}

TEST_F(Handshake, AkaRulesSeeTheLockedRemoteAddresses)
{
    // Against 2:5020/2 the first rule hides 1.1, the negated second one does not apply, and the
    // third wants another node. That leaves the main address alone.
    load("hide-aka 2:5020/1.1 2:5020/2*\n"
         "present-aka 2:5020/1.2 !2:5020/2*\n"
         "present-aka 2:5020/1.3 2:5020/5*\n");
    open();
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    // Node 2 has a password, so its busy flag is not taken yet; the rules go by the addresses
    // accepted, not by the flags.
    send_ADR(&s, cfg);
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_ADR);
    EXPECT_EQ(q[0].text, " 2:5020/1@fidonet");
    EXPECT_TRUE(logged(3, "hiding aka 2:5020/1.1@fidonet"));
    EXPECT_EQ((int)s.hs.presented_addrs.size(), 1);
}

TEST_F(Handshake, NegatedAkaRuleAppliesWhenNoRemoteMatches)
{
    // 2:5020/99 does not match the mask, which turns both rules round: 1.1 stays visible and 1.2,
    // which is not among our own addresses, is added at the end.
    load("hide-aka 2:5020/1.1 2:5020/2*\n"
         "present-aka 2:5020/1.2 !2:5020/2*\n");
    open();
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/99@fidonet"));
    send_ADR(&s, cfg);
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text, " 2:5020/1@fidonet 2:5020/1.1@fidonet 2:5020/1.2@fidonet");
    EXPECT_TRUE(logged(3, "presenting aka 2:5020/1.2@fidonet"));
}

TEST_F(Handshake, CallingSideAkaRulesSeeNoRemoteAddress)
{
    // The caller sends its addresses before it knows any of the remote's, and the node it called
    // does not count. A plain mask therefore fails and a negated one holds: 1.1 is hidden and 1.2
    // is not presented.
    load("hide-aka 2:5020/1.1 !2:5020/2*\n"
         "present-aka 2:5020/1.2 2:5020/2*\n");
    open("2:5020/2");
    send_greeting(&s, cfg);
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 8u);
    EXPECT_EQ(q[6].type, M_ADR);
    EXPECT_EQ(q[6].text, " 2:5020/1@fidonet");
}

// ------------------------------------------------------------------ M_NUL

TEST_F(Handshake, NulLinesSetRemoteFacts)
{
    load();
    open();
    // Options count as whole words in capitals: NRX and nd set nothing. Version numbers are forced
    // into range, so 99999999999999999999.-3 becomes 100000.0, and in "norvp/ 2.x" the blank is
    // skipped and the x read as 0. Without a norvp part the remote stays at 1.0.
    struct {
        const char* line;
        const char* opts;
        crypt_state crypt;
        int major, minor, freq;
        int level;
        const char* log;  // a line logged besides the copy, or null
    } cases[] = {
        {"OPT NR", "we_nr", OFFERED, 1, 0, 0, 2, "Remote requests NR mode"},
        {"OPT ND NDA", "we_nd remote_nda", OFFERED, 1, 0, 0, 2,
         "Remote supports asymmetric ND mode"},
        {"OPT ND", "we_nd", OFFERED, 1, 0, 0, 2, "Remote requests ND mode"},
        {"OPT CRYPT NRX nd", "", AGREED, 1, 0, 0, 2, "Remote requests CRYPT mode"},
        {"OPT  NR ND  CRYPT NDA", "we_nr we_nd remote_nda", AGREED, 1, 0, 0, 0, nullptr},
        {"VER other/2.0 norvp/1.1", "", OFFERED, 1, 1, 0, 6, "remote uses norvp v.1.1"},
        {"VER other/2.0 norvp/1", "", OFFERED, 1, 0, 0, 0, nullptr},
        {"VER norvp/0.9", "", OFFERED, 0, 9, 0, 6, "remote uses norvp v.0.9"},
        {"VER norvp/99999999999999999999.-3", "", OFFERED, 100000, 0, 0, 6,
         "remote uses norvp v.100000.0"},
        {"VER norvp/ 2.x", "", OFFERED, 2, 0, 0, 6, "remote uses norvp v.2.0"},
        {"FREQ", "", OFFERED, 1, 0, 1, 2, "Remote claims to have a FREQ for us"},
        {"TIME Mon, 1 Jan 2024 00:00:00 +0000", "", OFFERED, 1, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A fresh session for each line, since options would add up.
        open();
        EXPECT_EQ(1, feed(M_NUL, c.line));
        EXPECT_EQ(option_names(s.hs.opt), c.opts);
        EXPECT_EQ(s.hs.opt.crypt, c.crypt);
        EXPECT_EQ(s.hs.remote_ver_major, c.major);
        EXPECT_EQ(s.hs.remote_ver_minor, c.minor);
        EXPECT_EQ(s.hs.freq_claims, c.freq);
        EXPECT_TRUE(logged(3, c.line));
        if (c.log) {
            EXPECT_TRUE(logged(c.level, c.log));
        }
        EXPECT_TRUE(s.frame.cmd_queue.empty());
    }
}

TEST_F(Handshake, NulSystemLinesArePrintableAndCut)
{
    load();
    open();
    // The control byte turns into the four characters \x01, in the stored name as well as in the
    // log.
    EXPECT_EQ(1, feed(M_NUL, "SYS Some\x01Station"));
    EXPECT_STREQ(s.hs.remote_sysname, "Some\\x01Station");
    EXPECT_TRUE(logged(3, "SYS Some\\x01Station"));
    // Longer text is cut at 120 characters and is no error.
    EXPECT_EQ(1, feed(M_NUL, "ZYZ " + std::string(200, 'z')));
    EXPECT_EQ(std::string(s.hs.remote_sysop), std::string(120, 'z'));
    EXPECT_EQ(1, feed(M_NUL, "LOC Somewhere"));
    EXPECT_STREQ(s.hs.remote_location, "Somewhere");
}

TEST_F(Handshake, ChallengeIsTakenOnlyByACallerThatMayUseMd5)
{
    load();
    // Hex digits of either case are accepted: AA is the eleventh byte, at index 10.
    const char* line = "OPT CRAM-MD5-00112233445566778899AABBCCDDEEFF";
    struct {
        const char* called;
        int no_md5;
        int taken;
    } cases[] = {
        {"2:5020/2", 0, 1},
        {"2:5020/7", 0, 0},  // -nomd
        {"2:5020/2", 1, 0},  // -m
        {nullptr, 0, 0},     // answering side keeps its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.called ? c.called : "answering");
        opt_no_md5 = c.no_md5;
        open(c.called);
        EXPECT_EQ(1, feed(M_NUL, line));
        EXPECT_EQ(s.hs.challenge_set, c.taken);
        EXPECT_EQ(logged(2, "Remote requests MD mode"), c.taken == 1);
        if (c.taken) {
            ASSERT_EQ(s.hs.challenge.len, 16);
            EXPECT_EQ(s.hs.challenge.bytes[0], 0x00);
            EXPECT_EQ(s.hs.challenge.bytes[10], 0xaa);
            EXPECT_EQ(s.hs.challenge.bytes[15], 0xff);
        }
    }
}

// ------------------------------------------------- answering side sessions

struct answer_case {
    // Becomes part of the test name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    const char* adr;
    const char* pwd;        // "@cram:<password>" answers our challenge with it
    int result;
    const char* err;        // M_ERR text, or null
    int security;
    int note;
    const char* log;        // a line that must be logged, or null
    int level;
};

class AnsweringSession : public Handshake, public ::testing::WithParamInterface<answer_case> {};

TEST_P(AnsweringSession, PasswordSettlesTheSession)
{
    const answer_case& c = GetParam();
    load();
    open();
    greet();
    ASSERT_EQ(1, feed(M_ADR, c.adr));
    // A digest depends on the challenge that greet() has just made, so the table can only name the
    // password and the answer is worked out here.
    std::string pwd = c.pwd;
    if (pwd.compare(0, 6, "@cram:") == 0) {
        pwd = challenge_answer(pwd.substr(6).c_str());
        for (char& ch : pwd) ch = (char)toupper((unsigned char)ch);  // any case
    }
    // What is queued after this comes from the password handler alone.
    clear_queue();
    EXPECT_EQ(c.result, feed(M_PWD, pwd));
    std::vector<cmd> q = queued(s);
    if (c.err) {
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type, M_ERR);
        EXPECT_EQ(q[0].text, c.err);
        EXPECT_EQ(s.hs.security, 0);
    } else {
        // An option answer may stand before M_OK, so only the end of the queue is looked at.
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.back().type, M_OK);
        EXPECT_EQ(q.back().text, c.security == SECURE ? "secure" : "non-secure");
        EXPECT_EQ(s.hs.security, c.security);
        EXPECT_EQ(s.hs.security_note, c.note);
        // The inbound directory follows the security level: a session without a proven password
        // receives into the other one.
        EXPECT_STREQ(s.in.inbound_dir,
                     c.security == SECURE ? cfg->inbound : cfg->inbound_nonsecure);
        // The batch counter starts again from zero once the password is accepted, even though M_OK
        // is still queued.
        EXPECT_EQ(s.batch_cmd_count, 0);
    }
    if (c.log) {
        EXPECT_TRUE(logged(c.level, c.log)) << c.log;
    }
    expect_no_password_logged();
}

// Nodes 2 and 4 disagree on the password, so with both presented even a right answer is refused.
// Node 3 turns away its correct password in plain text because it requires MD5. An address without
// a password gets a non-secure session whatever is answered in these rows; a digest that does not
// fit "-" also changes the security note.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnsweringSession,
    ::testing::Values(
        answer_case{"plain", "2:5020/2@fidonet", "secret", 1, nullptr, SECURE, SECURITY_PLAIN,
                    "pwd protected session (plain text)", 2},
        answer_case{"cram", "2:5020/2@fidonet", "@cram:secret", 1, nullptr, SECURE,
                    SECURITY_PLAIN, "pwd protected session (MD5)", 2},
        answer_case{"cram_required", "2:5020/3@fidonet", "@cram:md5pass", 1, nullptr, SECURE,
                    SECURITY_PLAIN, "pwd protected session (MD5)", 2},
        // A -nomd node takes either answer: its setting never requires MD5.
        answer_case{"nomd_plain", "2:5020/7@fidonet", "nomdpass", 1, nullptr, SECURE,
                    SECURITY_PLAIN, "pwd protected session (plain text)", 2},
        answer_case{"nomd_cram", "2:5020/7@fidonet", "@cram:nomdpass", 1, nullptr, SECURE,
                    SECURITY_PLAIN, "pwd protected session (MD5)", 2},
        answer_case{"unknown_dash", "2:5020/99@fidonet", "-", 1, nullptr, NONSECURE,
                    SECURITY_PLAIN, nullptr, 0},
        answer_case{"unknown_plain", "2:5020/99@fidonet", "wrongpass", 1, nullptr, NONSECURE,
                    SECURITY_PLAIN, "unexpected password from the remote", 1},
        answer_case{"unknown_cram_of_dash", "2:5020/99@fidonet", "@cram:-", 1, nullptr,
                    NONSECURE, SECURITY_PLAIN, nullptr, 0},
        answer_case{"unknown_cram", "2:5020/99@fidonet", "@cram:wrongpass", 1, nullptr,
                    NONSECURE, WE_NONSECURE, "unexpected password digest from the remote", 1},
        answer_case{"listed_without_password", "2:5020/5@fidonet", "-", 1, nullptr, NONSECURE,
                    SECURITY_PLAIN, nullptr, 0},
        answer_case{"wrong", "2:5020/2@fidonet", "wrongpass", 0, "Bad password", 0, 0,
                    "incorrect password", 1},
        answer_case{"wrong_case", "2:5020/2@fidonet", "SECRET", 0, "Bad password", 0, 0,
                    "incorrect password", 1},
        answer_case{"missing", "2:5020/2@fidonet", "-", 0, "Bad password", 0, 0,
                    "incorrect password", 1},
        answer_case{"wrong_cram", "2:5020/2@fidonet", "@cram:wrongpass", 0, "Bad password", 0,
                    0, "incorrect password", 1},
        answer_case{"plain_where_md5_required", "2:5020/3@fidonet", "md5pass", 0,
                    "You must support MD5", 0, 0, "Caller does not support MD5", 1},
        answer_case{"inconsistent_right", "2:5020/2@fidonet 2:5020/4@fidonet", "secret", 0,
                    "Bad password", 0, 0, "inconsistent pwd settings for this node", 1},
        answer_case{"inconsistent_other", "2:5020/2@fidonet 2:5020/4@fidonet", "other", 0,
                    "Bad password", 0, 0, "incorrect password", 1},
        answer_case{"inconsistent_cram", "2:5020/2@fidonet 2:5020/4@fidonet", "@cram:secret",
                    0, "Bad password", 0, 0, "incorrect password", 1},
        answer_case{"consistent_pair", "2:5020/2@fidonet 2:5020/6@fidonet", "secret", 1,
                    nullptr, SECURE, SECURITY_PLAIN, "addr: 2:5020/6@fidonet", 2},
        answer_case{"unlisted_with_listed", "2:5020/99@fidonet 2:5020/2", "secret", 1, nullptr,
                    SECURE, SECURITY_PLAIN, "addr: 2:5020/2@fidonet", 2}),
    [](const ::testing::TestParamInfo<answer_case>& i) { return std::string(i.param.name); });

TEST_F(Handshake, AnsweringSecureSessionLocksAndRecords)
{
    load();
    open();
    greet();
    // The extra blanks at both ends and between the addresses must not count as empty addresses.
    ASSERT_EQ(1, feed(M_ADR, " 2:5020/2@fidonet  2:5020/99 "));
    // The protected node's flag waits for its password.
    EXPECT_EQ(s.hs.n_locked_addrs, 1);
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 2);
    EXPECT_TRUE(s.hs.known_remote);
    EXPECT_STREQ(s.hs.session_pwd, "secret");
    // The greeting had set md5 along with our challenge; for a node that does not require MD5 it
    // is clear again, and plain text will do.
    EXPECT_FALSE(s.hs.opt.md5);
    // Both addresses are kept, but the locked one stands first while node 2 waits, so 99 is at
    // index 0.
    EXPECT_EQ(addr_string(s.hs.remote_addrs[0]), "2:5020/99@fidonet");
    // Naming the address is not enough to mark the node busy; the flag file appears after M_PWD.
    EXPECT_FALSE(std::filesystem::exists(bsy_path("2:5020/2")));
    EXPECT_TRUE(std::filesystem::exists(bsy_path("2:5020/99")));
    EXPECT_TRUE(logged(5, "Remote IP not checked"));
    EXPECT_TRUE(s.frame.cmd_queue.empty());

    ASSERT_EQ(1, feed(M_PWD, "secret"));
    EXPECT_EQ(s.hs.n_locked_addrs, 2);
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 2);
    // Locked, the addresses are in the remote's order again.
    EXPECT_EQ(addr_string(s.hs.remote_addrs[0]), "2:5020/2@fidonet");
    EXPECT_EQ(addr_string(s.hs.remote_addrs[1]), "2:5020/99@fidonet");
    EXPECT_TRUE(std::filesystem::exists(bsy_path("2:5020/2")));
    EXPECT_TRUE(logged(2, "addr: 2:5020/2@fidonet"));
}

TEST_F(Handshake, BusyAddressesAreKeptBehindTheLockedOnes)
{
    load();
    open();
    greet();
    // Creates the flag as another process would, before the remote names the address.
    std::ofstream(bsy_path("2:5020/2")) << "1\n";
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet 2:5020/5@fidonet"));
    ASSERT_EQ(1, feed(M_PWD, "secret"));
    // Node 5 was locked at M_ADR; node 2 is tried after its password and found busy. One locked
    // address is enough to go on, and the busy one is kept behind it.
    EXPECT_EQ(s.hs.n_locked_addrs, 1);
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 2);
    EXPECT_EQ(addr_string(s.hs.remote_addrs[0]), "2:5020/5@fidonet");
    EXPECT_EQ(addr_string(s.hs.remote_addrs[1]), "2:5020/2@fidonet");
    EXPECT_TRUE(logged(2, "addr: 2:5020/2@fidonet (n/a or busy)"));
    EXPECT_TRUE(logged(2, "addr: 2:5020/5@fidonet"));
}

TEST_F(Handshake, AllAddressesBusyGetsBusy)
{
    load();
    struct {
        const char* adr;
        const char* busy;  // a flag another process holds, or null
        const char* pwd;   // the password its flag waits for, or null
    } cases[] = {
        {"2:5020/2@fidonet", "2:5020/2", "secret"},
        {"2:5020/5@fidonet", "2:5020/5", nullptr},
        {"3:1/1@elsewhere", nullptr, nullptr},                    // no outbound for the domain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adr);
        if (c.busy) std::ofstream(bsy_path(c.busy)) << "1\n";
        open();
        greet();
        if (c.pwd) {
            // Found busy once the password is proven, with the same answer.
            ASSERT_EQ(1, feed(M_ADR, c.adr));
            EXPECT_TRUE(s.frame.cmd_queue.empty());
            EXPECT_EQ(0, feed(M_PWD, c.pwd));
            // A right password does not settle the session when no address could be locked.
            EXPECT_EQ(s.hs.security, 0);
        } else {
            EXPECT_EQ(0, feed(M_ADR, c.adr));
        }
        EXPECT_TRUE(logged_part(" (n/a or busy)"));
        std::vector<cmd> q = queued(s);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type, M_BSY);
        EXPECT_EQ(q[0].text, "No AKAs in common domains or all AKAs are busy");
        EXPECT_TRUE(logged(1, "no AKAs in common domains or all AKAs are busy"));
        // reset() releases only flags the session took, so this one has to be removed by hand
        // before the next case.
        if (c.busy) std::filesystem::remove(bsy_path(c.busy));
    }
}

TEST_F(Handshake, BadAddressIsRefused)
{
    load();
    // One bad address refuses the whole list, even behind a good one. Among the cases, "2:5020"
    // lacks a node number and "100/200" a zone.
    for (const char* adr : {"2:5020/2@fidonet 2:5020", "junk", "2:5020/2@fidonet 100/200@fidonet",
                            "1:2/3.4@dom: x", "2:5020/2\x01"}) {
        SCOPED_TRACE(adr);
        open();
        EXPECT_EQ(0, feed(M_ADR, adr));
        std::vector<cmd> q = queued(s);
        ASSERT_FALSE(q.empty());
        EXPECT_EQ(q.back().type, M_ERR);
        EXPECT_EQ(q.back().text, "Bad address");
        EXPECT_TRUE(logged(1, "remote passed bad address: `" + str_escape(adr, 1) + "'"));
    }
}

TEST_F(Handshake, EmptyOrSharedAwayAddressListEnds)
{
    // Addresses 100 and 101 are shared; node 2 is a member of both, node 6 of the first.
    load("share 2:5020/100 2:5020/2 2:5020/6\nshare 2:5020/101 2:5020/2\n");
    open();
    // The remote presents the shared address itself. It is taken out, nothing is left, and the
    // session ends without a message to the remote.
    EXPECT_EQ(0, feed(M_ADR, "2:5020/100@fidonet"));
    EXPECT_TRUE(logged(1, "shared aka `2:5020/100@fidonet' used by node 2:5020/100@fidonet"));
    EXPECT_TRUE(logged(1, "all akas was removed as shared"));
    EXPECT_TRUE(s.frame.cmd_queue.empty());
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 0);

    open();
    EXPECT_EQ(0, feed(M_ADR, "   "));
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 0);
}

TEST_F(Handshake, MemberOfSharesGetsTheSharedAddresses)
{
    load("share 2:5020/100 2:5020/2 2:5020/6\nshare 2:5020/101 2:5020/2\n");
    open();
    greet();
    // Only complete addresses with a domain take part in sharing.
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet 2:5020/6"));
    // Nodes 2 and 6 have this password in common, so one answer covers both.
    ASSERT_EQ(1, feed(M_PWD, "secret"));
    // Two addresses from the remote and two shared ones, added at the end. Both come from node 2;
    // node 6 was given without a domain and adds nothing.
    ASSERT_EQ((int)s.hs.remote_addrs.size(), 4);
    EXPECT_EQ(addr_string(s.hs.remote_addrs[2]), "2:5020/100@fidonet");
    EXPECT_EQ(addr_string(s.hs.remote_addrs[3]), "2:5020/101@fidonet");
    EXPECT_TRUE(logged(2, "shared aka 2:5020/100@fidonet is added"));
    EXPECT_TRUE(logged(2, "shared aka 2:5020/101@fidonet is added"));
}

// ----------------------------------------------------------------- options

struct option_case {
    const char* name;
    // The rows use nodes whose password is "secret", since one M_PWD serves them all.
    const char* adr;
    const char* ver;   // a VER line, or null for a 1.0 remote
    const char* opt;   // the remote's OPT line, or null
    const char* answer;  // our OPT answer, or null for none
    const char* opts;  // the options set after the handshake
};

class AnsweringOptions : public Handshake, public ::testing::WithParamInterface<option_case> {};

TEST_P(AnsweringOptions, OptionsAreSettled)
{
    const option_case& c = GetParam();
    load();
    // Keeps CRYPT out of the answers, so the rows show NR and ND alone.
    opt_no_crypt = 1;
    open();
    greet();
    // The remote's lines come before its addresses, so that version and options are known when the
    // answer is made up.
    if (c.ver) {
        ASSERT_EQ(1, feed(M_NUL, c.ver));
    }
    if (c.opt) {
        ASSERT_EQ(1, feed(M_NUL, c.opt));
    }
    ASSERT_EQ(1, feed(M_ADR, c.adr));
    ASSERT_EQ(1, feed(M_PWD, "secret"));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), c.answer ? 2u : 1u);
    if (c.answer) {
        EXPECT_EQ(q[0].type, M_NUL);
        EXPECT_EQ(q[0].text, c.answer);
    }
    EXPECT_EQ(q.back().type, M_OK);
    EXPECT_EQ(option_names(s.hs.opt), c.opts);
}

// ND without NDA means both directions: asked for ND, we answer ND and set we_nd and remote_nd.
// With NDA each direction is settled by itself, so only we_nd follows. When node 6 wants ND and
// the remote names neither, remote_nd is dropped and NR remains. By the end of the handshake we_nd
// has brought we_nr with it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnsweringOptions,
    ::testing::Values(
        option_case{"none", "2:5020/2@fidonet", "VER x norvp/1.1", nullptr, nullptr, ""},
        // ND asked without NDA: we also receive in ND mode.
        option_case{"nd_without_nda", "2:5020/2@fidonet", "VER x norvp/1.1", "OPT ND",
                    "OPT ND", "we_nr we_nd remote_nd"},
        option_case{"nd_with_nda", "2:5020/2@fidonet", "VER x norvp/1.1", "OPT ND NDA",
                    "OPT NDA", "we_nr we_nd remote_nda"},
        option_case{"node_nd_remote_nda", "2:5020/6@fidonet", "VER x norvp/1.1", "OPT NDA",
                    "OPT NR ND NDA", "we_want_nr remote_nd remote_nda"},
        option_case{"node_nd_remote_silent", "2:5020/6@fidonet", "VER x norvp/1.1", nullptr,
                    "OPT NR", "we_want_nr we_nr"},
        option_case{"node_nr_new_remote", "2:5020/8@fidonet", "VER x norvp/1.1", nullptr,
                    "OPT NR", "we_want_nr we_nr"},
        // A 1.0 remote is never offered NR.
        option_case{"node_nr_old_remote", "2:5020/8@fidonet", nullptr, nullptr, nullptr, ""},
        option_case{"remote_nr", "2:5020/2@fidonet", "VER x norvp/1.1", "OPT NR", nullptr,
                    "we_nr"}),
    [](const ::testing::TestParamInfo<option_case>& i) { return std::string(i.param.name); });

TEST_F(Handshake, WishesOfNodesWithoutPasswordDoNotReachAPasswordSession)
{
    load("node 2:5020/9 - - -nd\n");
    opt_no_crypt = 1;
    open();
    greet();
    ASSERT_EQ(1, feed(M_NUL, "VER x norvp/1.1"));
    // Node 9 wants ND and has no password. Beside node 2 the session runs on a password, so the
    // wish of node 9 is left out.
    ASSERT_EQ(1, feed(M_ADR, "2:5020/9@fidonet 2:5020/2@fidonet"));
    EXPECT_EQ(option_names(s.hs.opt), "");

    // Alone, the same node gets its wish: the wanted options are set as soon as its address is
    // accepted.
    open();
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/9@fidonet"));
    EXPECT_EQ(option_names(s.hs.opt), "we_want_nr remote_nd");
}

// ------------------------------------------------------------- encryption

TEST_F(Handshake, AnsweringCryptNeedsMd5)
{
    load();
    open();
    greet();
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    // The password is right but sent as plain text, which ends the agreement on CRYPT. The session
    // itself goes on.
    ASSERT_EQ(1, feed(M_PWD, "secret"));
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::off);
    EXPECT_TRUE(logged(4, "Crypt allowed only with MD5 authorization"));
    std::vector<cmd> q = queued(s);
    // No OPT answer: the remote is not told that CRYPT is on.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_OK);
}

TEST_F(Handshake, AnsweringCryptWithMd5StartsAfterTheAnswer)
{
    load();
    open();
    greet();
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    ASSERT_EQ(1, feed(M_PWD, challenge_answer("secret")));
    // Active as soon as M_PWD is handled, with the two answers still waiting in the queue.
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::active);
    EXPECT_TRUE(logged(3, "session in CRYPT mode"));
    // The OPT answer and M_OK left in clear.
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].text, "OPT CRYPT");
    EXPECT_EQ(q[1].type, M_OK);
    EXPECT_EQ(q[1].text, "secure");
    uint32_t tx[3], rx[3];
    // The keys come from the password and the side, 0 for answering. They are compared before
    // anything has gone through the cipher.
    setup_crypt_keys(tx, rx, "secret", 0);
    EXPECT_EQ(0, std::memcmp(tx, s.frame.tx_keys, sizeof tx));
    EXPECT_EQ(0, std::memcmp(rx, s.frame.rx_keys, sizeof rx));
    expect_no_password_logged();
}

TEST_F(Handshake, AnsweringWithCryptSwitchedOffNeverEncrypts)
{
    load();
    opt_no_crypt = 1;
    open();
    greet();
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    // asked means that the remote wants CRYPT and we have not offered it; here even a correct
    // digest does not lead to an encrypted session.
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::asked);
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    ASSERT_EQ(1, feed(M_PWD, challenge_answer("secret")));
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::off);
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_OK);
    EXPECT_EQ(s.hs.security, SECURE);
}

TEST_F(Handshake, NonSecureSessionNeverEncrypts)
{
    load();
    open();
    greet();
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    // An unlisted address has no password, so there is nothing to make keys from.
    ASSERT_EQ(1, feed(M_ADR, "2:5020/99@fidonet"));
    ASSERT_EQ(1, feed(M_PWD, "-"));
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::off);
    EXPECT_EQ(queued(s).size(), 1u);
}

// ------------------------------------------------------------ calling side

TEST_F(Handshake, CallingPlainPasswordSession)
{
    load();
    open("2:5020/2");
    greet();
    ASSERT_EQ(1, feed(M_NUL, "VER x norvp/1.1"));
    // M_ADR makes the caller send its password at once; without a challenge before it, that is
    // plain text.
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet 2:5020/5@fidonet"));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_PWD);
    EXPECT_EQ(q[0].text, "secret");
    EXPECT_FALSE(s.hs.opt.md5);
    // Sending the password settles nothing; the caller waits for M_OK.
    EXPECT_EQ(s.hs.security, 0);
    ASSERT_EQ(1, feed(M_OK, "secure"));
    EXPECT_EQ(s.hs.security, SECURE);
    EXPECT_EQ(s.hs.security_note, SECURITY_PLAIN);
    // Our own offer was not taken up, so it ends as off.
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::off);
    EXPECT_STREQ(s.in.inbound_dir, cfg->inbound);
    EXPECT_TRUE(logged(2, "pwd protected session (plain text)"));
    expect_no_password_logged();
}

TEST_F(Handshake, CallingCramSessionWithCrypt)
{
    load();
    open("2:5020/2");
    greet();
    // The challenge has to arrive before M_ADR, because M_ADR is what triggers the password.
    ASSERT_EQ(1, feed(M_NUL, "OPT CRAM-MD5-0123456789abcdef0123456789ABCDEF"));
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_PWD);
    // The digest is worked out again from the same line, to check that the handler used the
    // remote's challenge and the called node's password.
    challenge ch;
    ASSERT_EQ(1, parse_challenge("CRAM-MD5-0123456789abcdef0123456789ABCDEF", ch));
    char want[CRAM_DIGEST_LEN + 1];
    ASSERT_EQ(1, cram_digest("secret", &ch, want));
    EXPECT_EQ(q[0].text, want);
    EXPECT_TRUE(s.hs.opt.md5);
    // A wish for CRYPT is still in time after M_ADR, as long as M_OK has not been handled.
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    clear_queue();
    ASSERT_EQ(1, feed(M_OK, "secure"));
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::active);
    uint32_t tx[3], rx[3];
    // Side 1 is the caller; the answering test uses 0, so the two ends' keys fit together.
    setup_crypt_keys(tx, rx, "secret", 1);
    EXPECT_EQ(0, std::memcmp(tx, s.frame.tx_keys, sizeof tx));
    EXPECT_EQ(0, std::memcmp(rx, s.frame.rx_keys, sizeof rx));
    EXPECT_TRUE(logged(2, "pwd protected session (MD5)"));
    EXPECT_TRUE(s.frame.cmd_queue.empty());

    // Once the cipher runs, a repeated wish changes nothing.
    ASSERT_EQ(1, feed(M_NUL, "OPT CRYPT"));
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::active);
    EXPECT_TRUE(s.frame.cipher_on);
    EXPECT_EQ(log.count("Remote requests CRYPT mode"), 1);
}

// The stage moves with the remote's messages: its addresses accepted, the
// password decided. A refused M_ADR leaves it where it was.
TEST_F(Handshake, StageFollowsTheHandshake)
{
    load();
    for (bool calling : {false, true}) {
        SCOPED_TRACE(calling ? "calling" : "answering");
        open(calling ? "2:5020/2" : nullptr);
        greet();
        EXPECT_EQ(s.hs.stage, handshake_stage::greeting);
        EXPECT_EQ(0, feed(M_ADR, "not-an-address"));
        EXPECT_EQ(s.hs.stage, handshake_stage::greeting);

        open(calling ? "2:5020/2" : nullptr);
        greet();
        ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
        // The answering side's driver lets the script see the addresses
        // and sends its deferred M_ADR before it moves on.
        EXPECT_EQ(s.hs.stage, calling ? handshake_stage::password : handshake_stage::addresses);
        EXPECT_FALSE(s.hs.settled());
        // Each side settles on a different message: the caller on M_OK, the answering side on
        // M_PWD.
        ASSERT_EQ(1, calling ? feed(M_OK, "secure") : feed(M_PWD, "secret"));
        EXPECT_EQ(s.hs.stage, handshake_stage::settled);
        EXPECT_TRUE(s.hs.settled());
    }
}

TEST_F(Handshake, CallingWithoutPasswordIsNonSecure)
{
    load();
    open("2:5020/5");
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/5@fidonet"));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text, "-");
    // The remote's word for it does not count: without a password of our own the session stays
    // non-secure.
    ASSERT_EQ(1, feed(M_OK, "secure"));
    EXPECT_EQ(s.hs.security, NONSECURE);
    EXPECT_STREQ(s.in.inbound_dir, cfg->inbound_nonsecure);
}

TEST_F(Handshake, CallingRemoteSetsUnsecure)
{
    load();
    open("2:5020/2");
    greet();
    ASSERT_EQ(1, feed(M_NUL, "OPT CRAM-MD5-00112233445566778899aabbccddeeff CRYPT"));
    ASSERT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    // MD5 and CRYPT were both in place, but the remote found the session non-secure. We keep our
    // own level, SECURE, note the difference and turn CRYPT off.
    ASSERT_EQ(1, feed(M_OK, "non-secure"));
    EXPECT_TRUE(logged(1, "Warning: remote set UNSECURE session"));
    EXPECT_EQ(s.hs.security, SECURE);
    EXPECT_EQ(s.hs.security_note, REMOTE_NONSECURE);
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::off);
}

TEST_F(Handshake, CallingFailures)
{
    load();
    // In the first case the called address is not among those presented. In the second, node 3
    // requires MD5 and the remote sent no challenge, so the password is held back.
    struct {
        const char* called;
        const char* opt;   // a line before the remote's M_ADR, or null
        const char* adr;
        const char* log;
        int level;
    } cases[] = {
        {"2:5020/2", nullptr, "2:5020/5@fidonet", "called 2:5020/2@fidonet, but remote has no such AKA", 1},
        {"2:5020/3", nullptr, "2:5020/3@fidonet", "CRAM-MD5 is not supported by remote", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adr);
        open(c.called);
        greet();
        if (c.opt) {
            ASSERT_EQ(1, feed(M_NUL, c.opt));
        }
        EXPECT_EQ(0, feed(M_ADR, c.adr));
        EXPECT_TRUE(logged(c.level, c.log)) << c.log;
        EXPECT_TRUE(s.frame.cmd_queue.empty());
    }
}

TEST_F(Handshake, CallingDropsAddressesWithOtherPasswords)
{
    load();
    open("2:5020/2");
    greet();
    // Node 4 has another password than the called node and is dropped; node 5 has none, which is
    // no conflict, so it stays.
    ASSERT_EQ(1, feed(M_ADR, "2:5020/4@fidonet 2:5020/2@fidonet 2:5020/5@fidonet"));
    EXPECT_TRUE(logged(2, "inconsistent pwd settings for this node, aka 2:5020/4@fidonet dropped"));
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 2);
    EXPECT_EQ(addr_string(s.hs.remote_addrs[0]), "2:5020/2@fidonet");
    EXPECT_FALSE(std::filesystem::exists(bsy_path("2:5020/4")));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, M_PWD);
    expect_no_password_logged();
}

TEST_F(Handshake, CallingSideWithMdNodeAndMd5SwitchedOffSendsPlain)
{
    load();
    // The switch outweighs the node's -md setting: plain text is sent where CallingFailures, with
    // MD5 allowed, ends the session.
    opt_no_md5 = 1;
    open("2:5020/3");
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/3@fidonet"));
    std::vector<cmd> q = queued(s);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].text, "md5pass");
}

TEST_F(Handshake, CallingDropsOneSidedNd)
{
    load();
    // Node 6 wants ND from the remote. Silence drops remote_nd and keeps the wish for NR; ND from
    // the remote makes it mutual; NDA lets the one-sided remote_nd stand.
    struct {
        const char* opt;
        const char* opts;
    } cases[] = {
        {nullptr, "we_want_nr"},
        {"OPT ND", "we_want_nr we_nr we_nd remote_nd"},
        {"OPT NDA", "we_want_nr remote_nd remote_nda"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opt ? c.opt : "none");
        open("2:5020/6");
        greet();
        ASSERT_EQ(option_names(s.hs.opt), "we_want_nr remote_nd");
        ASSERT_EQ(1, feed(M_ADR, "2:5020/6@fidonet"));
        if (c.opt) {
            ASSERT_EQ(1, feed(M_NUL, c.opt));
        }
        ASSERT_EQ(1, feed(M_OK, "secure"));
        EXPECT_EQ(option_names(s.hs.opt), c.opts);
    }
}

// ----------------------------------------------------------------- prescan

TEST_F(Handshake, PrescanAnnouncesTheQueue)
{
    struct {
        const char* name;
        const char* extra;    // configuration lines
        const char* called;   // null: answering
        const char* adr;
        const char* pwd;      // answering side's M_PWD
        // A 1.0 remote gets the extra FREQ line; with norvp/1.1 the request shows only as the 10
        // bytes in TRF.
        const char* ver;      // the remote's VER line, or null for 1.0
        std::vector<std::string> notes;  // M_NUL lines queued by the step
        // True even without prescan: the queue is then built but not announced. With send-if-pwd
        // and no password it is not built.
        bool queue_built;
    } cases[] = {
        {"new_remote", "prescan\n", nullptr, "2:5020/2@fidonet", "secret", "VER x norvp/1.1",
         {"TRF 100 10"}, true},
        {"old_remote", "prescan\n", nullptr, "2:5020/2@fidonet", "secret", nullptr,
         {"TRF 100 10", "FREQ"}, true},
        {"send_if_pwd_unprotected", "prescan\nsend-if-pwd\n", nullptr, "2:5020/5@fidonet",
         "-", nullptr, {}, false},
        {"send_if_pwd_protected", "prescan\nsend-if-pwd\n", nullptr, "2:5020/2@fidonet",
         "secret", "VER x norvp/1.1", {"TRF 100 10"}, true},
        {"no_prescan", "", nullptr, "2:5020/2@fidonet", "secret", nullptr, {}, true},
        {"calling", "prescan\n", "2:5020/2", "2:5020/2@fidonet", nullptr, nullptr,
         {"TRF 100 10", "FREQ"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the flags while the old configuration still exists; the first round deletes a
        // null pointer, which does nothing.
        reset();
        delete cfg;
        load(c.extra);
        for (const char* a : {"2:5020/2", "2:5020/5"}) {
            std::string base = bsy_path(a);
            base.resize(base.size() - 4);
            // 100 bytes of mail and a request of 10 give the two numbers of TRF 100 10.
            std::ofstream(base + ".out") << std::string(100, 'p');
            std::ofstream(base + ".req") << "file.zip\n";
            // The line is 9 bytes or, where line ends are written as two, 10; fixing the size
            // gives the same number on each platform.
            std::filesystem::resize_file(base + ".req", 10);
        }
        open(c.called);
        greet();
        if (c.ver) {
            ASSERT_EQ(1, feed(M_NUL, c.ver));
        }
        ASSERT_EQ(1, feed(M_ADR, c.adr));
        if (!c.called) {
            ASSERT_EQ(1, feed(M_PWD, c.pwd));
        }
        std::vector<cmd> q = queued(s);
        ASSERT_EQ(q.size(), c.notes.size() + 1);
        for (size_t i = 0; i < c.notes.size(); i++) {
            EXPECT_EQ(q[i].type, M_NUL);
            EXPECT_EQ(q[i].text, c.notes[i]);
        }
        EXPECT_EQ(q.back().type, c.called ? M_PWD : M_OK);
        if (c.called) {
            ASSERT_EQ(1, feed(M_OK, "secure"));
        }
        EXPECT_EQ(s.out.outq != nullptr, c.queue_built);
    }
}

// ------------------------------------------------------------- misc ends

TEST_F(Handshake, OkOnAnsweringSideEndsSilently)
{
    load();
    open();
    greet();
    // Drops what the greeting logged, so an empty log speaks for M_OK alone.
    log.clear();
    EXPECT_EQ(0, feed(M_OK, "secure"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(s.frame.cmd_queue.empty());
}

TEST_F(Handshake, PasswordOnCallingSideIsIgnoredUnlogged)
{
    load();
    open("2:5020/2");
    // Needless on this side, so the session goes on; the log names the event but not the text.
    EXPECT_EQ(1, feed(M_PWD, "wrongpass"));
    EXPECT_TRUE(logged(1, "unexpected password from the remote on outgoing call"));
    expect_no_password_logged();
}

TEST_F(Handshake, RemoteErrorAndBusyEndTheSession)
{
    load();
    for (int type : {M_ERR, M_BSY}) {
        // The cast gives both entries one type, which the list needs.
        for (const char* called : {(const char*)nullptr, "2:5020/2"}) {
            open(called);
            // Either message ends the session on both sides. The line feed is escaped, so the
            // remote's text stays on one log line.
            EXPECT_EQ(0, feed(type, "Go\naway"));
            EXPECT_TRUE(logged(1, type == M_ERR ? "rerror: Go\\x0aaway" : "got M_BSY: Go\\x0aaway"));
        }
    }
}

TEST_F(Handshake, HandshakeMessagesAfterTheHandshakeChangeNothing)
{
    load();
    open();
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/99@fidonet"));
    ASSERT_EQ(1, feed(M_PWD, "-"));
    ASSERT_EQ(s.hs.security, NONSECURE);
    clear_queue();
    // A late address list must not bring in a password node unchecked.
    EXPECT_EQ(1, feed(M_ADR, "2:5020/2@fidonet"));
    EXPECT_EQ((int)s.hs.remote_addrs.size(), 1);
    EXPECT_STREQ(s.hs.session_pwd, "-");
    EXPECT_FALSE(std::filesystem::exists(bsy_path("2:5020/2")));
    // The right password of node 2 comes too late to raise the level.
    EXPECT_EQ(1, feed(M_PWD, "secret"));
    EXPECT_EQ(s.hs.security, NONSECURE);
    EXPECT_TRUE(s.frame.cmd_queue.empty());
    EXPECT_TRUE(logged(1, "unexpected M_ADR from the remote, ignored"));
    EXPECT_TRUE(logged(1, "unexpected M_PWD from the remote, ignored"));
}

TEST_F(Handshake, CallingOkBeforeAddressesEnds)
{
    load();
    open("2:5020/2");
    greet();
    // Without the remote's addresses the caller has not sent its password, so this M_OK confirms
    // nothing.
    EXPECT_EQ(0, feed(M_OK, "secure"));
    EXPECT_EQ(s.hs.security, 0);
}

// ------------------------------------------------------------ IP checks

class HandshakeIp : public Handshake {
protected:
    norvp_test::peer remote;
    os_socket sock = OS_BAD_SOCKET;

    void connect_loopback()
    {
        // An assertion that fails here leaves only this function, so sock may still be unset in
        // the calling test.
        ASSERT_TRUE(remote.listen());
        sock = os_tcp_socket(OS_AF_INET);
        ASSERT_NE(sock, OS_BAD_SOCKET);
        os_addr to = os_addr_from_ipv4(0x7f000001, remote.port());
        ASSERT_EQ(1, os_connect(sock, &to, 5));
        ASSERT_TRUE(remote.accept(5000));
    }
    void TearDown() override
    {
        Handshake::TearDown();
        if (sock != OS_BAD_SOCKET) os_closesocket(sock);
    }
};

TEST_F(HandshakeIp, AddressChecksAgainstTheHostList)
{
    load("node 2:5020/20 127.0.0.1 ippass -ip\n"
         "node 2:5020/21 192.0.2.1,127.0.0.1:24554 - -ip\n"
         "node 2:5020/22 192.0.2.1 ippass -ip\n"
         "node 2:5020/23 192.0.2.1 - -ip\n"
         "node 2:5020/24 - - -sip\n"
         "node 2:5020/25 192.0.2.1 - -sip\n");
    connect_loopback();
    struct {
        const char* adr;
        int result;
        int type;          // the refusal's message type
        const char* err;   // its text, or null
        int kept;          // addresses kept (locked, or waiting for the password)
        const char* log;
        int level;
    } cases[] = {
        {"2:5020/20@fidonet", 1, 0, nullptr, 1, "Remote IP matched", 4},
        {"2:5020/21@fidonet", 1, 0, nullptr, 1, "Remote IP matched", 4},
        {"2:5020/22@fidonet", 0, M_ERR, "Bad source IP", 0,
         "addr: 2:5020/22@fidonet (not from allowed remote address)", 1},
        // Dropped without a password; nothing is left to lock.
        {"2:5020/23@fidonet", 0, M_BSY, "No AKAs in common domains or all AKAs are busy", 0,
         "Addr 2:5020/23@fidonet dropped - not from allowed IP", 2},
        // The failing address is dropped; the later unlisted one passes.
        {"2:5020/23@fidonet 2:5020/99@fidonet", 1, 0, nullptr, 1, "Remote IP not checked", 5},
        // -sip with nothing to compare fails.
        {"2:5020/24@fidonet", 0, M_ERR, "Bad remote IP", 1, "Remote IP check failed", 1},
        // A later match outweighs an earlier mismatch.
        {"2:5020/25@fidonet 2:5020/20@fidonet", 1, 0, nullptr, 1, "Remote IP matched", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.adr);
        open(nullptr, sock);
        greet();
        EXPECT_EQ(c.result, feed(M_ADR, c.adr));
        EXPECT_EQ((int)s.hs.kept_addrs.size(), c.kept);
        EXPECT_TRUE(logged(c.level, c.log)) << c.log;
        std::vector<cmd> q = queued(s);
        if (c.err) {
            ASSERT_EQ(q.size(), 1u);
            EXPECT_EQ(q[0].type, c.type);
            EXPECT_EQ(q[0].text, c.err);
        } else {
            // An accepted list is not answered until M_PWD comes.
            EXPECT_TRUE(q.empty());
        }
    }
}

TEST_F(HandshakeIp, CallerThroughProxyIsNotChecked)
{
    load("node 2:5020/22 192.0.2.1 ippass -ip\nproxy 192.0.2.7:3128\n");
    connect_loopback();
    open("2:5020/22", sock);
    greet();
    ASSERT_EQ(1, feed(M_ADR, "2:5020/22@fidonet"));
    EXPECT_FALSE(logged(1, "Remote IP check failed"));
    EXPECT_FALSE(logged(4, "Remote IP matched"));
}

TEST_F(Handshake, NoSocketMeansFailedCheck)
{
    load("node 2:5020/20 127.0.0.1 ippass -ip\n");
    // The host list would match peer_host, but the check asks the socket; with none to ask, it
    // counts as a mismatch.
    open();
    greet();
    EXPECT_EQ(0, feed(M_ADR, "2:5020/20@fidonet"));
    EXPECT_TRUE(logged_part("Can't getpeername(): "));
    EXPECT_EQ(queued(s).back().text, "Bad source IP");
}

} // namespace

// ------------------------------------------------- the password decisions

namespace {

ftn_node make_node(const char* pwd, int md = 0)
{
    ftn_node n{};
    std::strcpy(n.pwd, pwd);
    n.MD = md;
    return n;
}

struct in_force_case {
    const char* name;
    bool calling;
    // The password before any address is looked at: "-" on the answering side, that of the called
    // node when calling.
    const char* start;
    // In the order of the remote's addresses; null stands for one that is not in the
    // configuration.
    std::vector<const ftn_node*> nodes;
    const char* pwd;
    int md;
    std::vector<bool> keep;
};

} // namespace

TEST(PasswordInForce, Table)
{
    const ftn_node aaa = make_node("aaa"), aaa2 = make_node("aaa", 1), bbb = make_node("bbb");
    const ftn_node none = make_node("-", -1), none_md = make_node("-", 1);
    // Two different passwords empty the result, whichever comes first, and it stays empty: with
    // aaa, bbb, aaa, bbb the second is dropped and the later ones neither bring a password back
    // nor are dropped. A dash causes no conflict. A caller with a password keeps it and drops the
    // others; one without takes the first it meets.
    const in_force_case cases[] = {
        {"one node", false, "-", {&aaa}, "aaa", 0, {true}},
        {"unlisted only", false, "-", {nullptr}, "-", 7, {true}},
        {"node without password", false, "-", {&none}, "-", -1, {true}},
        {"consistent", false, "-", {&aaa, &aaa2}, "aaa", 0, {true, true}},
        {"md from the node", false, "-", {&aaa2}, "aaa", 1, {true}},
        {"inconsistent", false, "-", {&aaa, &bbb}, "", 0, {true, false}},
        {"inconsistent reversed", false, "-", {&bbb, &aaa}, "", 0, {true, false}},
        {"emptied stays empty", false, "-", {&aaa, &bbb, &aaa, &bbb}, "", 0,
         {true, false, true, true}},
        {"unlisted first", false, "-", {nullptr, &aaa, &bbb}, "", 0, {true, true, false}},
        {"dash then password", false, "-", {&none, &aaa}, "aaa", 0, {true, true}},
        {"password then dash", false, "-", {&aaa, &none_md}, "aaa", 0, {true, true}},
        {"dash between", false, "-", {&aaa, &none, &bbb}, "", 0, {true, true, false}},
        {"calling drops, keeps its own", true, "aaa", {&bbb, &aaa}, "aaa", 7, {false, true}},
        {"calling to a node without one", true, "-", {&bbb, &aaa}, "bbb", 0, {true, false}},
    };
    for (const in_force_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 is a mark that none of the nodes uses: it comes back when the MD5 setting was left
        // as it was.
        pwd_in_force r = password_for_addresses(c.start, 7, c.nodes, c.calling);
        EXPECT_STREQ(r.pwd, c.pwd);
        EXPECT_EQ(r.md, c.md);
        EXPECT_EQ(r.keep, c.keep);
    }
}

namespace {

struct verdict_case {
    const char* name;
    // A password, "-" for none, or empty after a conflict between addresses.
    const char* in_force;
    bool md5_required;
    bool sent;             // we sent our challenge
    std::string answer;
    pwd_verdict verdict;
};

challenge fixed_challenge()
{
    challenge ch{};
    ch.len = 16;
    // Fixed and distinct bytes: 3, 20, 37 up to 241, and 258 cut to 2 for the last one. The same
    // challenge each time makes the digests repeatable.
    for (int i = 0; i < 16; i++) ch.bytes[i] = (uint8_t)(i * 17 + 3);
    return ch;
}

std::string digest_of(const char* pwd)
{
    challenge ch = fixed_challenge();
    char d[CRAM_DIGEST_LEN + 1];
    EXPECT_EQ(1, cram_digest(pwd, &ch, d));
    return d;
}

// What anybody can compute: the digest keyed with nothing.
std::string empty_key_digest()
{
    return cram_answer(fixed_challenge(), "");
}

std::string upper(std::string t)
{
    for (char& c : t) c = (char)toupper((unsigned char)c);
    return t;
}

} // namespace

TEST(JudgePassword, Table)
{
    // A digest is 41 characters: the nine of CRAM-MD5- and 32 hex digits. Cutting it to 40, adding
    // one, or ending it in z gives the malformed answers below.
    const std::string good = digest_of("secret");
    // Where MD5 is required, plain text is turned down even when it is the right word, with
    // PWD_NEED_MD5. An emptied password accepts none of the answers. With "-" in force nothing is
    // refused, but only a dash, or its digest, counts as the expected answer.
    const verdict_case cases[] = {
        {"plain", "secret", false, true, "secret", PWD_SECURE_PLAIN},
        {"plain without challenge", "secret", false, false, "secret", PWD_SECURE_PLAIN},
        {"plain wrong case", "secret", false, true, "Secret", PWD_BAD},
        {"plain prefix", "secret", false, true, "secre", PWD_BAD},
        {"plain longer", "secret", false, true, "secretx", PWD_BAD},
        {"plain empty answer", "secret", false, true, "", PWD_BAD},
        {"plain dash", "secret", false, true, "-", PWD_BAD},
        {"plain where md5 required", "secret", true, true, "secret", PWD_NEED_MD5},
        {"cram", "secret", false, true, good, PWD_SECURE_MD5},
        {"cram upper case", "secret", false, true, upper(good), PWD_SECURE_MD5},
        {"cram required", "secret", true, true, good, PWD_SECURE_MD5},
        {"cram no challenge sent", "secret", true, false, good, PWD_BAD},
        {"cram no challenge, no md", "secret", false, false, good, PWD_BAD},
        {"cram wrong password", "secret", false, true, digest_of("other"), PWD_BAD},
        {"cram short", "secret", false, true, good.substr(0, 40), PWD_BAD},
        {"cram long", "secret", false, true, good + "0", PWD_BAD},
        {"cram non-hex", "secret", false, true, good.substr(0, 40) + "z", PWD_BAD},
        {"cram prefix only", "secret", false, true, "CRAM-MD5-", PWD_BAD},
        {"cram of empty key", "secret", false, true, empty_key_digest(), PWD_BAD},
        {"emptied, empty-key digest", "", false, true, empty_key_digest(), PWD_BAD},
        {"emptied, empty-key digest, md", "", true, true, empty_key_digest(), PWD_BAD},
        {"emptied, real digest", "", false, true, good, PWD_BAD},
        {"emptied, empty answer", "", false, true, "", PWD_BAD},
        {"emptied, empty answer, no challenge", "", false, false, "", PWD_BAD},
        {"emptied, dash", "", false, false, "-", PWD_BAD},
        {"emptied, plain where md5 required", "", true, true, "", PWD_NEED_MD5},
        {"none, dash", "-", true, true, "-", PWD_NONSECURE},
        {"none, empty answer", "-", false, true, "", PWD_NONSECURE_UNEXPECTED},
        {"none, plain", "-", false, true, "guess", PWD_NONSECURE_UNEXPECTED},
        {"none, digest of dash", "-", true, true, digest_of("-"), PWD_NONSECURE},
        {"none, other digest", "-", true, true, good, PWD_NONSECURE_BAD_DIGEST},
        {"none, digest without challenge", "-", false, false, good, PWD_NONSECURE_BAD_DIGEST},
    };
    const challenge ch = fixed_challenge();
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Null says that no challenge was sent; a digest then has nothing to be checked against
        // and does not count as right.
        EXPECT_EQ(judge_password(c.in_force, c.md5_required, c.sent ? &ch : nullptr, c.answer.c_str()),
                  c.verdict);
    }
}

TEST_F(Handshake, EmptyKeyDigestAfterInconsistentPasswordsIsRefused)
{
    load();
    // The conflict between nodes 2 and 4 must be found in either order and with an unlisted
    // address before or after them.
    for (const char* adr : {"2:5020/2@fidonet 2:5020/4@fidonet 2:5020/99@fidonet",
                            "2:5020/4@fidonet 2:5020/2@fidonet 2:5020/99@fidonet",
                            "2:5020/99@fidonet 2:5020/2@fidonet 2:5020/4@fidonet"}) {
        SCOPED_TRACE(adr);
        open();
        greet();
        ASSERT_EQ(1, feed(M_ADR, adr));
        // Emptied by the conflict, and M_ADR still returns 1: the refusal waits for the password.
        EXPECT_STREQ(s.hs.session_pwd, "");
        // This digest fits the emptied password, so comparing alone would accept it; the emptied
        // state has to be refused as such.
        std::string answer = cram_answer(s.hs.challenge, "");
        clear_queue();
        EXPECT_EQ(0, feed(M_PWD, answer));
        std::vector<cmd> q = queued(s);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type, M_ERR);
        EXPECT_EQ(q[0].text, "Bad password");
        EXPECT_EQ(s.hs.security, 0);
        EXPECT_FALSE(logged_part("pwd protected session"));
        // No flag of a protected node was taken on the way.
        EXPECT_FALSE(std::filesystem::exists(bsy_path("2:5020/2")));
        EXPECT_FALSE(std::filesystem::exists(bsy_path("2:5020/4")));
    }
}

TEST_F(Handshake, PasswordBeforeAddressesEndsTheSession)
{
    load();
    // Even the dash, which an unlisted address may send, is refused: without addresses there is no
    // password to judge it against.
    for (const char* pwd : {"-", "secret"}) {
        SCOPED_TRACE(pwd);
        open();
        greet();
        EXPECT_EQ(0, feed(M_PWD, pwd));
        std::vector<cmd> q = queued(s);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type, M_ERR);
        EXPECT_EQ(q[0].text, "M_PWD before M_ADR");
        EXPECT_EQ(s.hs.security, 0);
        EXPECT_TRUE(logged(1, "M_PWD before M_ADR from the remote"));
    }
}

TEST_F(Handshake, RepeatedOptionWordsAreLoggedOnce)
{
    load();
    open();
    std::string line = "OPT";
    // 21 characters a round and the leading OPT make 105003, more than one block can carry, so the
    // handler has to be called directly for this.
    for (int i = 0; i < 5000; i++) line += " NR ND NDA CRYPT junk";
    ASSERT_EQ(1, feed(M_NUL, line));
    EXPECT_EQ(option_names(s.hs.opt), "we_nr we_nd remote_nda");
    EXPECT_EQ(s.hs.opt.crypt, crypt_state::agreed);
    for (const char* t : {"Remote requests NR mode", "Remote requests ND mode",
                          "Remote supports asymmetric ND mode", "Remote requests CRYPT mode"}) {
        // Logged when the state changes, not once a word: 5000 requests give one line.
        EXPECT_EQ(log.count(t), 1) << t;
    }
}

TEST_F(Handshake, AddressListIsCutAt256)
{
    load();
    open();
    greet();
    std::string adr;
    // Numbers 1000 to 1299. The first 256 are kept, so the last is 1000 + 255 = 1255, and 300 -
    // 256 = 44 are dropped.
    for (int i = 0; i < 300; i++) adr += "2:5020/" + std::to_string(1000 + i) + " ";
    ASSERT_EQ(1, feed(M_ADR, adr));
    // The addresses are not in the configuration, so none waits for a password and the kept ones
    // are locked at once.
    EXPECT_EQ(s.hs.n_locked_addrs, MAX_REMOTE_ADDRS);
    EXPECT_EQ(addr_string(s.hs.remote_addrs.back()), "2:5020/1255@fidonet");
    EXPECT_TRUE(logged(1, "remote passed 300 addresses, 44 of them dropped"));
}
