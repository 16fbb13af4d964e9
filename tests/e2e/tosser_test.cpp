// The guide's worked example of handing received mail to a tosser,
// followed as written: the directories, crashmail's configuration, the
// norvd.conf lines and the cron job are read from docs/guide.md (each from
// the block after its "tested by" marker), moved under a throw-away root,
// and a netmail packet received from a remote must come out of the real
// crashmail as a message in the netmail area. Skipped where crashmail is
// not installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/proc.h"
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

const int64_t T0 = 1700000000;

// The indented block after the guide's marker line for name, without its
// indentation; "" when the guide has no such block.
std::string guide_block(const std::string& name)
{
    std::istringstream in(read_file(std::string(NORVD_SOURCE_DIR) + "/docs/guide.md"));
    const std::string marker = "<!-- tested by tests/e2e/tosser_test.cpp: " + name + " -->";
    std::string line;
    while (std::getline(in, line))
        if (line.find(marker) != std::string::npos) break;
    if (!in) return "";
    std::string block, indent, blanks;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(' ') == std::string::npos) {
            if (!indent.empty()) blanks += "\n";
            continue;
        }
        size_t n = line.find_first_not_of(' ');
        if (indent.empty()) {
            // The marker sits at the indentation of the text around the block.
            if (n < 4) return "";
            indent.assign(n, ' ');
        }
        if (line.compare(0, indent.size(), indent) != 0) break;
        block += blanks + line.substr(indent.size()) + "\n";
        blanks.clear();
    }
    return block;
}

// The guide's system paths, moved below root.
std::string rooted(const std::string& text, const std::string& root)
{
    static const char* const prefixes[] = {"/var/spool/norvd", "/var/log/norvd", "/etc/norvd"};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool moved = false;
        for (const char* p : prefixes) {
            if (text.compare(i, std::strlen(p), p) == 0) {
                out += root + p;
                i += std::strlen(p);
                moved = true;
                break;
            }
        }
        if (!moved) out += text[i++];
    }
    return out;
}

std::vector<std::string> words_of(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// The word after key in text ("" when there is none), quotes taken off.
std::string word_after(const std::string& text, const std::string& key)
{
    std::vector<std::string> w = words_of(text);
    for (size_t i = 0; i + 1 < w.size(); i++) {
        if (w[i] != key) continue;
        std::string v = w[i + 1];
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// The configuration line of crashmail that begins with key.
std::string prefs_line(const std::string& prefs, const std::string& key)
{
    std::istringstream in(prefs);
    for (std::string l; std::getline(in, l);)
        if (l.compare(0, key.size() + 1, key + " ") == 0) return l;
    return "";
}

// The path an area line of crashmail ends with, quotes taken off.
std::string area_path(const std::string& prefs, const std::string& key)
{
    std::vector<std::string> w = words_of(prefs_line(prefs, key));
    if (w.empty()) return "";
    std::string v = w.back();
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

bool on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    std::error_code ec;
    for (std::string d; std::getline(dirs, d, ':');) {
        fs::path p = fs::path(d.empty() ? "." : d) / program;
        if (fs::is_regular_file(p, ec) &&
            (fs::status(p, ec).permissions() & fs::perms::others_exec) != fs::perms::none)
            return true;
    }
    return false;
}

// A type 2+ packet from one node to another holding one netmail message.
struct ftn_node {
    int zone = 0, net = 0, node = 0;
};

std::string le16(unsigned v) { return {char(v & 255), char((v >> 8) & 255)}; }

std::string netmail_packet(const ftn_node& from, const ftn_node& to, const std::string& from_name,
                           const std::string& to_name, const std::string& subject,
                           const std::string& text)
{
    std::string p;
    p += le16(from.node) + le16(to.node);
    // 15 Nov 2023 22:13:20 (months count from 0), then the baud rate.
    for (unsigned v : {2023u, 10u, 15u, 22u, 13u, 20u, 0u}) p += le16(v);
    p += le16(2); // packet version
    p += le16(from.net) + le16(to.net);
    p += std::string{char(0xfe), 0}; // product code (low byte), revision
    p += std::string(8, '\0');       // no packet password
    p += le16(from.zone) + le16(to.zone);
    p += le16(0);                             // aux net
    p += std::string{0, 1};                   // capability word, byte-swapped copy
    p += std::string{0, 0};                   // product code (high byte), revision
    p += le16(1);                             // capability word: type 2+
    p += le16(from.zone) + le16(to.zone);
    p += le16(0) + le16(0);                   // points
    p += std::string(4, '\0');                // product data
    // The packed message.
    p += le16(2) + le16(from.node) + le16(to.node) + le16(from.net) + le16(to.net);
    p += le16(0) + le16(0); // attributes, cost
    p += std::string("15 Nov 23  22:13:20") + '\0';
    p += to_name + '\0' + from_name + '\0' + subject + '\0' + text + '\0';
    p += le16(0); // end of packet
    return p;
}

// A *.msg file: a header of fixed fields, then the text up to a NUL.
struct msg_file {
    std::string from, to, subject, text;
};

bool read_msg(const std::string& path, msg_file& m)
{
    const std::string b = read_file(path);
    if (b.size() < 190) return false;
    auto field = [&](size_t at, size_t n) {
        std::string s = b.substr(at, n);
        return s.substr(0, s.find('\0'));
    };
    m.from = field(0, 36);
    m.to = field(36, 36);
    m.subject = field(72, 72);
    m.text = field(190, b.size() - 190);
    return true;
}

std::vector<std::string> msg_files(const std::string& dir)
{
    std::vector<std::string> v;
    for (const std::string& name : list_files(dir))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0) v.push_back(dir + "/" + name);
    return v;
}

// Polls until dir holds a *.msg file.
bool wait_msg(const std::string& dir)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)XFER_WAIT_MS;
    while (msg_files(dir).empty()) {
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(10); // poll interval
    }
    return true;
}

const std::string FROM_NAME = "Remote Sysop";
const std::string SUBJECT = "Tossed by the guide";
const std::string BODY = "Hello from 2:5020/1.\r"
                         "This netmail came in through norvd and was tossed by crashmail.\r";

class Tosser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!on_path("crashmail"))
            GTEST_SKIP() << "crashmail is not installed (Debian package crashmail, see .ci/run)";
        // crashmail cuts its paths at 79 characters: keep the root short.
        static int n = 0;
        std::string base = fs::temp_directory_path().string();
        if (base.size() > 20) base = "/tmp";
        root = base + "/norvd-toss-" + std::to_string(os_getpid()) + "-" + std::to_string(n++);
        std::error_code ec;
        fs::remove_all(root, ec);

        // Step 2: every path of the guide's command is a directory to make.
        const std::string dirs = guide_block("directories");
        ASSERT_FALSE(dirs.empty()) << "docs/guide.md lost its directories block";
        for (const std::string& w : words_of(dirs)) {
            if (w[0] != '/') continue;
            fs::create_directories(rooted(w, root), ec);
            ASSERT_FALSE(ec) << w << ": " << ec.message();
        }

        // Step 3: crashmail's configuration where the norvd.conf lines say.
        prefs = rooted(guide_block("crashmail.prefs"), root);
        ASSERT_FALSE(prefs.empty()) << "docs/guide.md lost its crashmail.prefs block";
        prefs_path = word_after(rooted(guide_block("norvd.conf exec"), root), "SETTINGS");
        ASSERT_FALSE(prefs_path.empty());
        ASSERT_TRUE(fs::is_directory(fs::path(prefs_path).parent_path())) << prefs_path;
        for (const std::string& w : words_of(prefs))
            ASSERT_LE(w.size(), 79u + 2) << w << ": too long for crashmail";
        write_file(prefs_path, prefs);
        inbound = word_after(prefs, "INBOUND");
        netmail = area_path(prefs, "NETMAIL");
        bad = area_path(prefs, "AREA \"BAD\"");
        ASSERT_TRUE(fs::is_directory(inbound)) << inbound;
        ASSERT_TRUE(fs::is_directory(netmail)) << netmail;
        ASSERT_TRUE(fs::is_directory(bad)) << bad;
        ASSERT_EQ(std::sscanf(word_after(prefs, "AKA").c_str(), "%d:%d/%d", &aka.zone, &aka.net,
                              &aka.node),
                  3);
    }
    void TearDown() override
    {
        if (HasFailure() && d) std::printf("--- daemon log ---\n%s", d->log_text().c_str());
        if (HasFailure() && !prefs.empty()) {
            std::string log = word_after(prefs, "LOGFILE");
            std::printf("--- crashmail log ---\n%s", read_file(log).c_str());
        }
        d.reset();
        if (!root.empty()) {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    }

    // Step 4: the daemon with the guide's norvd.conf lines; with the flag
    // line, that one takes the place of the exec line.
    void start(bool flag_variant)
    {
        const std::string exec_lines = guide_block("norvd.conf exec");
        ASSERT_FALSE(exec_lines.empty()) << "docs/guide.md lost its norvd.conf exec block";
        std::string lines;
        std::istringstream in(exec_lines);
        for (std::string l; std::getline(in, l);)
            if (!flag_variant || l.compare(0, 5, "exec ") != 0) lines += l + "\n";
        if (flag_variant) {
            const std::string flag_lines = guide_block("norvd.conf flag");
            ASSERT_FALSE(flag_lines.empty()) << "docs/guide.md lost its norvd.conf flag block";
            lines += flag_lines;
        }
        d = std::make_unique<test_daemon>(daemon_setup{rooted(lines, root), {}});
        ASSERT_TRUE(d->start()) << d->console();
    }

    // A password-protected session of 2:5020/1 that brings one packet with
    // a netmail message for the node's sysop.
    void deliver(const std::string& name)
    {
        // SYSOP "name": the sysop is the one the netmail is for.
        const std::string sysop = prefs_line(prefs, "SYSOP");
        size_t open = sysop.find('"'), close = sysop.rfind('"');
        ASSERT_LT(open, close) << sysop;
        to_name = sysop.substr(open + 1, close - open - 1);
        const std::string pkt = netmail_packet({2, 5020, 1}, aka, FROM_NAME, to_name, SUBJECT, BODY);
        remote r;
        ASSERT_TRUE(r.login(*d));
        ASSERT_TRUE(r.p.send_file(name, pkt, T0));
        peer_block b;
        ASSERT_EQ(r.next_answer(b), peer_status::ok);
        EXPECT_EQ(b.type, M_GOT) << b.text;
        EXPECT_EQ(r.finish(), peer_status::closed);
        ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    }

    // The message as crashmail wrote it into the netmail area, and nothing
    // left in the inbound or the BAD area.
    void expect_tossed()
    {
        ASSERT_TRUE(wait_msg(netmail)) << "no message in " << netmail;
        std::vector<std::string> msgs = msg_files(netmail);
        ASSERT_EQ(msgs.size(), 1u);
        msg_file m;
        ASSERT_TRUE(read_msg(msgs[0], m)) << msgs[0];
        EXPECT_EQ(m.from, FROM_NAME);
        EXPECT_EQ(m.to, to_name);
        EXPECT_EQ(m.subject, SUBJECT);
        EXPECT_NE(m.text.find(BODY), std::string::npos) << m.text;
        EXPECT_TRUE(list_files(inbound).empty());
        EXPECT_TRUE(msg_files(bad).empty());
    }

    std::string root, prefs, prefs_path, inbound, netmail, bad, to_name;
    ftn_node aka;
    std::unique_ptr<test_daemon> d;
};

TEST_F(Tosser, ExecRunsCrashmailAfterTheSession)
{
    start(false);
    deliver("0000abcd.pkt");
    // The delayed command ran once the session was over, and crashmail
    // ended well.
    ASSERT_TRUE(d->wait_for("rc=", 1));
    const std::string packet = inbound + "/0000abcd.pkt";
    // One crashmail at a time, under the lock the guide names.
    const std::string lock = root + "/var/spool/norvd/crashmail/toss.lock";
    EXPECT_EQ(d->count("got " + inbound + "/*.pkt, delayed starting flock " + lock +
                       " sh -c 'crashmail SETTINGS "), 1);
    EXPECT_EQ(d->count("Running flock " + lock + " sh -c 'crashmail SETTINGS " + prefs_path +
                       " TOSSFILE " + packet + " "), 1);
    EXPECT_EQ(d->count("rc=0"), 1);
    expect_tossed();
    EXPECT_TRUE(d->running());
}

TEST_F(Tosser, FlagRaisedForTheCronJob)
{
    start(true);
    const std::string flag = word_after(rooted(guide_block("norvd.conf flag"), root), "flag");
    ASSERT_FALSE(flag.empty());
    deliver("0000abce.pkt");
    ASSERT_TRUE(wait_path(flag));
    EXPECT_EQ(list_files(inbound), std::vector<std::string>{"0000abce.pkt"});

    // The cron job as cron runs it: the line's command after the five time
    // fields and the user.
    std::string job;
    std::istringstream cron(rooted(guide_block("cron"), root));
    for (std::string l; std::getline(cron, l);) {
        if (l.empty() || l[0] == '#') continue;
        std::istringstream fields(l);
        std::string skip;
        for (int i = 0; i < 6; i++) fields >> skip;
        std::getline(fields, job);
    }
    ASSERT_FALSE(job.empty()) << "docs/guide.md lost its cron job";
    int code = -1;
    ASSERT_EQ(os_run_shell(job.c_str(), &code), OS_RUN_OK) << job;
    EXPECT_EQ(code, 0) << job;
    EXPECT_FALSE(path_exists(flag));
    expect_tossed();

    // Without the flag the job does nothing.
    const std::string later = inbound + "/0000abcf.pkt";
    write_file(later, "not looked at");
    ASSERT_EQ(os_run_shell(job.c_str(), &code), OS_RUN_OK) << job;
    EXPECT_NE(code, 0);
    EXPECT_EQ(read_file(later), "not looked at");
    EXPECT_EQ(msg_files(netmail).size(), 1u);
}

} // namespace
