// The configuration reader: every message a line can trigger, the word
// splitting rules, long lines, includes and passwords files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "platform/fs.h"
#include "platform/sys.h"

using namespace cfg_test;

namespace {

// Runs the configuration reader on files written into a test directory, then checks its return
// value, the captured log and the current configuration. Most tests append lines to a valid base
// file with read_with, so an expected position is base_lines plus the offset of the added line; a
// few write a whole file and call config_read themselves. A result of 1 makes the new
// configuration the current one, while 0 leaves the previous one in place. Log capture is shared
// within a test, so loops clear it before each read. The last test reads the shipped example
// without this fixture.
class ReaderTest : public config_fixture {
protected:
    // Reads base_config() followed by extra; the configuration is current
    // afterwards when the result is 1.
    int read_with(const std::string& extra) {
        // The file has to exist before config_read is given its path. The nth line of extra
        // becomes line base_lines + n, which is what the expected positions count on.
        main_file = dir.write("main.conf", base_config() + extra);
        return config_read(main_file.c_str());
    }

    // Path written by the latest read_with, kept because expected messages start with it. Tests
    // that call config_read themselves use a path of their own and leave this one alone.
    std::string main_file;
};

// One read that must fail. The texts in extra and message are both expanded before use, so a path
// in the input and the same path in the expected message agree.
struct error_case {
    std::string extra;        // lines after the base configuration
    int line;                 // line of the main file the error names
    std::string message;      // "@T@" is the test directory
};

// Builds the table on each call, since the line numbers depend on base_lines and some texts are
// generated. Most cases put one wrong line after the base and expect it at b + 1. Where more lines
// follow, blank and comment lines count too: in the second case Frobnicate comes after a sysop
// line, an empty line and a comment, which gives b + 4.
std::vector<error_case> error_cases() {
    const int b = base_lines;
    // Generated lengths sit just past a limit in several cases. The proxy value is 13 characters
    // of host, 5 of port, 6 of `/user/` and 271 of password, 295 against a limit of 294. The skip
    // size 9007199254740992 is 2^53; times 1024 it is 2^63, one more than a signed 64-bit number
    // can hold. A doubled backslash in a configuration line stands for one, and C++ doubles it
    // again, hence four in the log case.
    std::vector<error_case> v = {
        {"frobnicate 1\n", b + 1, "frobnicate: unknown keyword"},
        {"sysop x\n\n# comment only\nFrobnicate\n", b + 4, "Frobnicate: unknown keyword"},
        {"sysop a b\n", b + 1, "1 argument(s) required"},
        {"sysop\n", b + 1, "1 argument(s) required"},
        {"binlog @T@/logs/\n", b + 1, "unexpected `/' at the end of filename"},
        {"log @T@/logs\\\\\n", b + 1, "unexpected `\\' at the end of filename"},
        {"inbound @T@/nope\n", b + 1, "@T@/nope: incorrect directory"},
        {"temp-inbound @T@/main.conf\n", b + 1, "@T@/main.conf: incorrect directory"},
        {"oblksize 100\n", b + 1, "100: incorrect value"},
        {"oblksize 32768\n", b + 1, "32768: incorrect value"},
        {"oblksize 4k\n", b + 1, "4k: expecting a number"},
        {"timeout 0\n", b + 1, "0: incorrect value"},
        {"loglevel -1\n", b + 1, "-1: incorrect value"},
        {"try 65536\n", b + 1, "65536: incorrect value"},
        {"kill-old-bsy 0\n", b + 1, "0: incorrect value"},
        {"minfree-nonsecure -2\n", b + 1, "-2: incorrect value"},
        {"maxservers -\n", b + 1, "-: expecting a number"},
        {"hold 99999999999\n", b + 1, "99999999999: expecting a number"},
        {"rescan-delay 1 2\n", b + 1, "1 argument(s) required"},
        {"percents yes\n", b + 1, "the syntax is incorrect for 'percents'"},
        {"iport 0\n", b + 1, "0: bad port number"},
        // A port is the whole word, 1 to 65535: no wrap, no trailing junk.
        {"iport 70000\n", b + 1, "70000: bad port number"},
        {"iport 24554x\n", b + 1, "24554x: bad port number"},
        {"oport 65536\n", b + 1, "65536: bad port number"},
        {"oport 99999999999\n", b + 1, "99999999999: bad port number"},
        {"oport 1-2\n", b + 1, "1-2: bad port number"},
        {"node 2:5020/2 h.example:70000\n", b + 1, "70000: bad port number"},
        {"node 2:5020/2 a.example:24555,b.example:24554x\n", b + 1, "24554x: bad port number"},
        {"node 2:5020/2 a.example;*:0\n", b + 1, "0: bad port number"},
        {"defnode *:nosuchservice\n", b + 1, "nosuchservice: bad port number"},
        {"inboundcase sideways\n", b + 1, "the syntax is incorrect for 'inboundcase'"},
        {"umask 8\n", b + 1, "8: expecting an octal mask (000 to 777)"},
        {"umask 1000\n", b + 1, "1000: expecting an octal mask (000 to 777)"},
        {"umask -7\n", b + 1, "-7: expecting an octal mask (000 to 777)"},
        {"umask 0o7\n", b + 1, "0o7: expecting an octal mask (000 to 777)"},
        {"umask 007 0\n", b + 1, "1 argument(s) required"},
        {"inboundcase\n", b + 1, "the syntax is incorrect for 'inboundcase'"},
        {"overwrite\n", b + 1, "the syntax is incorrect for 'overwrite'"},
        {"nolog\n", b + 1, "the syntax is incorrect for 'nolog'"},
        {"ftrans /a\n", b + 1, "2 argument(s) required"},
        {"hide-aka 2:5020/1\n", b + 1, "2 argument(s) required"},
        {"present-aka bogus *\n", b + 1, "bogus: the address cannot be parsed"},
        {"skip - *.zip\n", b + 1, "*.zip: expecting a number"},
        {"skip *.zip\n", b + 1, "*.zip: expecting a number"},
        {"skip all !x *.zip\n", b + 1, "!x: expecting a number"},
        // A size whose bytes would not fit is refused, not saturated.
        {"skip all 9007199254740992 *.zip\n", b + 1, "9007199254740992: expecting a number"},
        {"skip bogus 10 *.zip\n", b + 1, "incorrect address type 'bogus'"},
        {"skip 10\n", b + 1, "expecting at least one filemask"},
        {"skip all -\n", b + 1, "expecting at least one filemask"},
        {"check-pkthdr\n", b + 1, "the syntax is incorrect for 'check-pkthdr'"},
        {"check-pkthdr secure\n", b + 1, "2 argument(s) required"},
        {"check-pkthdr bad extra\n", b + 1, "1 argument(s) required"},
        {"flag @T@/toss.now\n", b + 1, "the syntax is incorrect for 'flag'"},
        {"exec\n", b + 1, "the syntax is incorrect for 'exec'"},
        {"share 2:5020/100\n", b + 1, "the syntax is incorrect for 'share'"},
        {"share 2:5020/100 2:5020/x\n", b + 1, "2:5020/x: the address cannot be parsed"},
        {"include\n", b + 1, "1 argument(s) required"},
        {"include @T@/none.conf\n", b + 1,
         std::string("cannot open @T@/none.conf: ") + error_text(OS_ENOENT)},
        {"passwords @T@/nopw\n", b + 1, "unable to open password file (@T@/nopw)"},
        {"passwords a b\n", b + 1, "1 argument(s) required"},
        // Messages of the address and node keywords come through the same
        // reporter with the same position.
        {"domain fidonet @T@/o 2\n", b + 1, "fidonet: duplicate domain"},
        {"domain other out.bso 2\n", b + 1, "there should be no extension for the base outbound name"},
        {"domain other @T@/o 0\n", b + 1, "0: invalid zone"},
        {"domain other alias-for nowhere\n", b + 1, "nowhere: undefined domain"},
        {"domain other @T@/o\n", b + 1, "3 argument(s) required"},
        {"address\n", b + 1, "the syntax is incorrect for 'address'"},
        {"address 2:5020\n", b + 1, "2:5020: the address cannot be parsed"},
        {"address 5020/2\n", b + 1, "5020/2: must be at least a 4D address"},
        {"node 1:2/3 host -foo\n", b + 1, "-foo: unknown option for `node' keyword"},
        {"node\n", b + 1, "missing node address"},
        {"node 2:5020/2 h p f @T@/o @T@/i x\n", b + 1, "too many argumets for `node' keyword"},
        {"node 2:5020/2 h \"\"\n", b + 1, "empty password"},
        {"node 2:5020/2 h " + std::string(256, 'p') + "\n", b + 1,
         "password longer than 255 characters"},
        {"defnode - " + std::string(300, 'p') + "\n", b + 1, "password longer than 255 characters"},
        {"node 2:5020/2 h p X\n", b + 1, "X: incorrect flavour"},
        {"node bogus\n", b + 1, "bogus: the address cannot be parsed"},
        // Checks after the whole file name its last line.
        {"node 2:5020/2 - - c @T@/nobox\n", b + 1,
         "Outbox for @T@/nobox does not exist (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 - - c @T@/outbound\n", b + 1,
         "Outbox cannot point to outbound! (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 - - c @T@/outbound/\n", b + 1,
         "Outbox cannot point to outbound! (link 2:5020/2@fidonet)"},
        {"node 2:5020/2 - - c - @T@/noin\n", b + 1,
         "Inbox for @T@/noin does not exist (link 2:5020/2@fidonet)"},
        // Nodes are checked in address order and the first failure stops.
        {"node 2:5020/3 - - c @T@/box3\nnode 2:5020/2 - - c @T@/box2\n", b + 2,
         "Outbox for @T@/box2 does not exist (link 2:5020/2@fidonet)"},
        // A value that does not fit its field is refused, not cut into
        // another address, proxy or path; the message does not repeat it.
        {"bindaddr [" + std::string(46, 'a') + "]\n", b + 1, "bindaddr: value longer than 45 characters"},
        // Addresses to listen on and proxy hosts in brackets are literals.
        {"bindaddr 192.168.100.1001\n", b + 1, "192.168.100.1001: not an IPv4 or IPv6 address"},
        {"bindaddr node.example\n", b + 1, "node.example: not an IPv4 or IPv6 address"},
        {"bindaddr [127.0.0.1\n", b + 1, "[127.0.0.1: not an IPv4 or IPv6 address"},
        {"proxy [::1:3128\n", b + 1, "[::1:3128: not an IPv6 address"},
        {"socks [proxy.example]:1080/\n", b + 1, "[proxy.example]:1080: not an IPv6 address"},
        {"node 2:5020/2 [::1]x:25\n", b + 1, "[::1]x:25: not an IPv6 address"},
        {"node 2:5020/2 a,[10.0.0.1]\n", b + 1, "[10.0.0.1]: not an IPv6 address"},
        {"node 2:5020/2 [::1]:nosuch\n", b + 1, "nosuch: bad port number"},
        {"proxy proxy.example:3128/user/" + std::string(271, 's') + "\n", b + 1,
         "proxy: value longer than 294 characters"},
        {"socks " + std::string(295, 'h') + "\n", b + 1, "socks: value longer than 294 characters"},
        {"root-domain " + std::string(255, 'd') + "\n", b + 1, "root-domain: value longer than 254 characters"},
        {"log @T@/" + std::string(300, 'l') + "\n", b + 1, "log: value longer than 259 characters"},
        {"inbound @T@/" + std::string(300, 'i') + "\n", b + 1, "inbound: value longer than 259 characters"},
    };
    // A line longer than a piece goes on as a new line of its own.
    v.push_back({"sysname " + std::string(1100, 'x') + "\n", b + 2,
                 std::string(1100 - (1024 - 8), 'x') + ": unknown keyword"});
    // Exactly one piece long: one line; one character more: two.
    v.push_back({"nolog " + std::string(1018, 'x') + "\nfrobnicate\n", b + 2,
                 "frobnicate: unknown keyword"});
    // Here `nolog ` and 1018 x make 1024 characters, a full piece. The y is character 1025, so it
    // starts the next piece and is read as a keyword on line b + 2. In the push before, the same
    // 1024 characters end at the newline and frobnicate is simply the second line.
    v.push_back({"nolog " + std::string(1018, 'x') + "y\n", b + 2, "y: unknown keyword"});
    return v;
}

// Walks the whole table with one fixture. The expected report is a pair of level 1 lines, first
// the position and then the message, followed somewhere by the notice that the old configuration
// stays.
TEST_F(ReaderTest, EveryErrorNamesFileLineAndMessage) {
    for (const error_case& c : error_cases()) {
        // The label is cut to 80 characters because some cases hold lines of over a thousand.
        SCOPED_TRACE(c.extra.substr(0, 80));
        // Without clearing, a position or message left by an earlier case could satisfy the check
        // for this one.
        cap.clear();
        // The pointer itself is compared, not the contents: a failed read must leave the very same
        // object current, not an equal copy or a half-filled one.
        config* before = config_current();
        EXPECT_EQ(read_with(dir.expand(c.extra)), 0);
        EXPECT_EQ(config_current(), before);
        EXPECT_TRUE(cap.has_run({
            {1, main_file + ": line " + std::to_string(c.line) + ": error in configuration files"},
            {1, dir.expand(c.message)},
        })) << ::testing::PrintToString(cap.lines());
        EXPECT_TRUE(cap.has(1, "error in configuration, using old config"));
    }
}

// One read that must succeed, with the check run on the configuration it made current. A
// std::function is used so that a check can capture the test directory where it expects a path.
struct ok_case {
    std::string extra;
    std::function<void(const config*)> check;
};

TEST_F(ReaderTest, AcceptedLinesStoreTheirValues) {
    // The last case names this directory as an outbox, and the reader refuses an outbox that does
    // not exist. A directory inside the outbound is accepted, although the outbound itself is
    // refused in the error table.
    dir.mkdir("outbound/box");
    // Must be set before the loop, because the location case expects %NORVD_CFG_TEST% to be
    // replaced while the file is read.
    os_setenv("NORVD_CFG_TEST", "Expanded Town");
    const std::string t = dir.path();
    // Overlong values are treated in two ways. A sysname of 200 characters is accepted and cut to
    // 119, while proxy takes exactly 294 characters (`h:1/u/` is 6, plus 288) and refuses 295 in
    // the error table. Trailing separators differ too: the directory keyword inbound drops one,
    // whereas log and binlog refuse it as the end of a filename.
    const std::vector<ok_case> cases = {
        {"SysName Other\n", [](const config* c) { EXPECT_STREQ(c->sysname, "Other"); }},
        {"sysname \"Te#st\" # comment\n", [](const config* c) { EXPECT_STREQ(c->sysname, "Te#st"); }},
        {"location %NORVD_CFG_TEST%\n",
         [](const config* c) { EXPECT_STREQ(c->location, "Expanded Town"); }},
        {"sysname " + std::string(200, 's') + "\n",
         [](const config* c) { EXPECT_EQ(std::string(c->sysname), std::string(119, 's')); }},
        {"bindaddr 255.255.255.255\n", [](const config* c) { EXPECT_STREQ(c->bindaddr, "255.255.255.255"); }},
        {"bindaddr ::1\n", [](const config* c) { EXPECT_STREQ(c->bindaddr, "::1"); }},
        {"bindaddr [2001:db8::1]\n", [](const config* c) { EXPECT_STREQ(c->bindaddr, "2001:db8::1"); }},
        {"bindaddr ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255\n", [](const config* c) {
             // Six groups of five characters and a 15-character IPv4 tail make 45, the longest
             // value bindaddr takes.
             EXPECT_STREQ(c->bindaddr, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
         }},
        {"proxy [::1]:3128/u/p\nsocks [2001:db8::2]/\n", [](const config* c) {
             // The brackets stay in a proxy or socks value, where they part the address from the
             // port. bindaddr carries no port and stores the address without them.
             EXPECT_STREQ(c->proxy, "[::1]:3128/u/p");
             EXPECT_STREQ(c->socks, "[2001:db8::2]/");
         }},
        {"proxy h:1/u/" + std::string(288, 'p') + "\n",
         [](const config* c) { EXPECT_EQ(std::string(c->proxy), "h:1/u/" + std::string(288, 'p')); }},
        {"minfree-nonsecure -1\n", [](const config* c) { EXPECT_EQ(c->minfree_nonsecure, -1); }},
        {"inbound @T@/in/\n", [t](const config* c) { EXPECT_EQ(c->inbound, t + "/in"); }},
        {"inbound @T@/in\\\\\n", [t](const config* c) { EXPECT_EQ(c->inbound, t + "/in"); }},
        {"", [t](const config* c) {
             // Empty extra text: these are the values the base configuration gives by itself, so a
             // change to a default or to the base shows up here.
             EXPECT_EQ(c->inbound_nonsecure, t + "/in");
             EXPECT_EQ(c->iport, 24554);
             EXPECT_EQ(c->oblksize, 4096);
             EXPECT_EQ(c->timeout, 300);
             EXPECT_EQ(c->minfree, -1);
             EXPECT_EQ(c->minfree_nonsecure, 65536);
             EXPECT_EQ(c->hold_skipped, 3600);
             EXPECT_EQ(c->loglevel, 4);
             EXPECT_EQ(c->conlog, 1);
             EXPECT_EQ(c->tzoff, -1);
             EXPECT_EQ(c->check_pkthdr, 0);
             EXPECT_EQ(c->umask, 007);
             // Checks the closing dot alone, so the domain itself can change without touching this
             // test.
             EXPECT_EQ(c->root_domain[strlen(c->root_domain) - 1], '.');
         }},
        {"umask 0\n", [](const config* c) { EXPECT_EQ(c->umask, 0); }},
        {"umask 0027\n", [](const config* c) { EXPECT_EQ(c->umask, 027); }},
        {"umask 777\n", [](const config* c) { EXPECT_EQ(c->umask, 0777); }},
        {"inbound-nonsecure @T@/outbound\n",
         [t](const config* c) { EXPECT_EQ(c->inbound_nonsecure, t + "/outbound"); }},
        {"tzoff -3600\noblksize 128\ntry 65535\nconnect-timeout 0\n", [](const config* c) {
             // Values on the accepted side of their limits: try takes 65535 and refuses 65536,
             // oblksize takes 128 and refuses 100. connect-timeout 0 is tested just by the read
             // succeeding, unlike timeout, which refuses 0.
             EXPECT_EQ(c->tzoff, -3600);
             EXPECT_EQ(c->oblksize, 128);
             EXPECT_EQ(c->tries, 65535);
         }},
        {"percents\nAso\n", [](const config* c) {
             // A switch keyword with no argument stores 1, and `Aso` shows that keywords match in
             // any case. printq is not given and has to stay 0.
             EXPECT_EQ(c->percents, 1);
             EXPECT_EQ(c->aso, 1);
             EXPECT_EQ(c->printq, 0);
         }},
        {"oport 24555\n", [](const config* c) { EXPECT_EQ(c->oport, 24555); }},
        {"inboundcase Lower\n", [](const config* c) { EXPECT_EQ(c->inboundcase, 2); }},
        {"overwrite *.tic *.zip\nnolog a* b*\nnolog c*\n", [](const config* c) {
             // One line may give several masks, and a repeated nolog line adds to the list instead
             // of replacing it, with the file's order kept.
             EXPECT_EQ(c->overwrite, (std::vector<std::string>{"*.tic", "*.zip"}));
             EXPECT_EQ(c->nolog, (std::vector<std::string>{"a*", "b*", "c*"}));
         }},
        {"ftrans /home/fido D:\\\\fido\n", [](const config* c) {
             // The size is asserted before indexing, since reading element 0 of an empty vector is
             // undefined. On failure the ASSERT leaves just this lambda, and the loop goes on with
             // the next case.
             ASSERT_EQ(c->ftrans.size(), 1u);
             EXPECT_EQ(c->ftrans[0].from, "/home/fido");
             // The file holds `D:\\fido`; the reader turns the doubled backslash into one.
             EXPECT_EQ(c->ftrans[0].to, "D:\\fido");
         }},
        {"hide-aka 2:5020/1 2:5020/*\npresent-aka 1:2/3@fidonet !1:*\n", [](const config* c) {
             // The first word is an address and gets the missing @fidonet, while the second is a
             // pattern and is stored as text without any completion.
             ASSERT_EQ(c->akamask.size(), 2u);
             EXPECT_EQ(c->akamask[0].kind, AKA_HIDE);
             EXPECT_EQ(c->akamask[0].mask, "2:5020/*");
             EXPECT_EQ(addr_string(c->akamask[0].addr), "2:5020/1@fidonet");
             // The `!` becomes the AKA_NEGATED bit beside the kind and is taken off the mask, so
             // `!1:*` is stored as `1:*`.
             EXPECT_EQ(c->akamask[1].kind, AKA_PRESENT | AKA_NEGATED);
             EXPECT_EQ(c->akamask[1].mask, "1:*");
             EXPECT_EQ(addr_string(c->akamask[1].addr), "1:2/3@fidonet");
         }},
        {"skip all - *.zip\nskip 1024 *.mp3\nskip Secure !100 *.arj *.rar\nskip - 5 *.lzh\n",
         [](const config* c) {
             // Four lines give five rules, because the Secure line has two masks and each mask
             // gets a rule of its own with the same type and size.
             ASSERT_EQ(c->skip.size(), 5u);
             const skip_rule& z = c->skip[0];
             EXPECT_EQ(z.mask, "*.zip");
             EXPECT_EQ(z.atype, ATYPE_ALL);
             // A `-` in the place of the size is stored as -1.
             EXPECT_EQ(z.size, -1);
             // Sizes are written in units of 1024 bytes and stored in bytes, so 1024 becomes
             // 1048576. This line also leaves out the address type and starts with the number.
             EXPECT_EQ(c->skip[1].size, 1024 * 1024);
             EXPECT_EQ(c->skip[1].destr, 0);
             for (int i : {2, 3}) {
                 EXPECT_EQ(c->skip[i].atype, ATYPE_SECURE);
                 EXPECT_EQ(c->skip[i].size, 100 * 1024);
                 // The `!` before the size sets destr on both rules of the line; without it the
                 // value is 0, as in the rule before.
                 EXPECT_EQ(c->skip[i].destr, 1);
             }
             EXPECT_EQ(c->skip[3].mask, "*.rar");
             // A leading `-` takes the place of the address type, so the next word must be the
             // size. That is why `skip - *.zip` fails in the error table and `skip - 5 *.lzh` is
             // read as 5120 bytes.
             EXPECT_EQ(c->skip[4].size, 5 * 1024);
         }},
        {"check-pkthdr .bad\n", [](const config* c) {
             // A single argument is the extension, applied to ATYPE_ALL, and its leading dot is
             // dropped.
             EXPECT_EQ(c->check_pkthdr, ATYPE_ALL);
             EXPECT_EQ(c->pkthdr_badext, "bad");
         }},
        {"check-pkthdr .old\ncheck-pkthdr unsecure bad\n", [](const config* c) {
             // A second check-pkthdr line replaces both the type and the extension of the first.
             // The extension may also be written without its dot.
             EXPECT_EQ(c->check_pkthdr, ATYPE_UNSECURE);
             EXPECT_EQ(c->pkthdr_badext, "bad");
         }},
        {"flag !@T@/toss.now *.pkt\nexec \"toss *F\" *.pkt *.tic\n", [t](const config* c) {
             // One rule per mask: one from the flag line and two from the exec line. The list
             // keeps the order of the file, which the indexes below rely on.
             ASSERT_EQ(c->flag_exec_rules.size(), 3u);
             const flag_exec_rule& f = c->flag_exec_rules[0];
             ASSERT_TRUE(f.flag_path.has_value());
             // The `!` in front of the path is taken off and shows up as immediate.
             EXPECT_EQ(*f.flag_path, t + "/toss.now");
             EXPECT_FALSE(f.command.has_value());
             EXPECT_TRUE(f.immediate);
             for (int i : {1, 2}) {
                 const flag_exec_rule& e = c->flag_exec_rules[i];
                 ASSERT_TRUE(e.command.has_value());
                 // The quotes keep the command and its argument together as one word. Unquoted,
                 // `*F` would be a separate word where the masks start.
                 EXPECT_EQ(*e.command, "toss *F");
                 EXPECT_FALSE(e.flag_path.has_value());
                 EXPECT_FALSE(e.immediate);
             }
             EXPECT_EQ(c->flag_exec_rules[2].mask, "*.tic");
         }},
        {"share 2:5020/100 2:5020/2 2:5020/3.1\n", [](const config* c) {
             // The first address is the shared one and the rest are its members, so three words
             // give one entry with two members.
             ASSERT_EQ(c->share.size(), 1u);
             EXPECT_EQ(addr_string(c->share[0].shared), "2:5020/100@fidonet");
             ASSERT_EQ(c->share[0].members.size(), 2u);
             EXPECT_EQ(addr_string(c->share[0].members[1]), "2:5020/3.1@fidonet");
             // No node line names the shared address, yet it must appear among the nodes: the
             // share line has to bring in that entry itself.
             bool found = false;
             for (const ftn_node* n : c->nodes)
                 found |= addr_string(n->addr) == "2:5020/100@fidonet";
             EXPECT_TRUE(found);
         }},
        {"node 2:5020/2 - - c @T@/outbound/box\n", [t](const config* c) {
             ASSERT_EQ(c->nodes.size(), 1u);
             EXPECT_EQ(c->nodes[0]->obox, t + "/outbound/box");
         }},
    };
    for (const ok_case& c : cases) {
        SCOPED_TRACE(c.extra);
        cap.clear();
        // Has to be an ASSERT. After a failed read config_current() is still the configuration of
        // an earlier case, and the check would test the wrong one.
        ASSERT_EQ(read_with(dir.expand(c.extra)), 1) << ::testing::PrintToString(cap.lines());
        c.check(config_current());
    }
}

// An obsolete option uses the same two-line level 1 report as an error, but the read still returns
// 1. The sysop line after it proves that reading did not stop there.
TEST_F(ReaderTest, ObsoleteNodeOptionIsReportedAndReadingGoesOn) {
    ASSERT_EQ(read_with("node 2:5020/2 - - c -crypt\nsysop Later\n"), 1);
    EXPECT_TRUE(cap.has_run({
        {1, main_file + ": line " + std::to_string(base_lines + 1) + ": error in configuration files"},
        {1, "obsolete -crypt option ignored"},
    }));
    EXPECT_STREQ(config_current()->sysop, "Later");
}

// Makes a line of n words, counting the keyword: words_line(3) is `nolog w1 w2`. The last mask is
// therefore w(n - 1), and n = 1 gives the bare keyword.
std::string words_line(int n) {
    std::string s = "nolog";
    for (int i = 1; i < n; ++i) s += " w" + std::to_string(i);
    return s + "\n";
}

// The 70 words are nolog and w1 to w69. The limit counts the keyword, so 63 masks stay, the last
// being w63, and w64 to w69 are dropped. The warning comes with the usual position line but does
// not make the read fail.
TEST_F(ReaderTest, SeventyWordsWarnAndKeepTheFirstSixtyFour) {
    ASSERT_EQ(read_with(words_line(70) + "sysop After\n"), 1);
    EXPECT_TRUE(cap.has_run({
        {1, main_file + ": line " + std::to_string(base_lines + 1) + ": error in configuration files"},
        {1, "warning: more then 64 words on line will be ignored"},
    }));
    const config* c = config_current();
    ASSERT_EQ(c->nolog.size(), 63u);
    EXPECT_EQ(c->nolog.back(), "w63");
    // The line after the overlong one must be read as usual.
    EXPECT_STREQ(c->sysop, "After");
}

// The edge of the same limit: nolog and w1 to w63 fill all 64 places, so nothing is dropped and no
// warning may appear.
TEST_F(ReaderTest, SixtyFourWordsAreReadWithoutWarning) {
    ASSERT_EQ(read_with(words_line(64)), 1);
    for (const log_line& l : cap.lines()) EXPECT_EQ(l.text.find("warning"), std::string::npos);
    EXPECT_EQ(config_current()->nolog.size(), 63u);
}

// Eight files below the main one are read; a ninth level is refused at the
// include line of the eighth.
TEST_F(ReaderTest, IncludeNestsEightDeepButNotNine) {
    for (int depth : {8, 9}) {
        SCOPED_TRACE(depth);
        cap.clear();
        for (int i = 1; i <= depth; ++i) {
            std::string body = "# level " + std::to_string(i) + "\n";
            body += i < depth ? "include @T@/inc" + std::to_string(i + 1) + ".conf\n"
                              : "sysop Deepest\n";
            dir.write("inc" + std::to_string(i) + ".conf", body);
        }
        // The location line after the include shows that reading returns through the whole chain
        // to the main file.
        int ok = read_with("include @T@/inc1.conf\nlocation Back\n");
        if (depth == 8) {
            ASSERT_EQ(ok, 1) << ::testing::PrintToString(cap.lines());
            const config* c = config_current();
            EXPECT_STREQ(c->sysop, "Deepest");
            EXPECT_STREQ(c->location, "Back");
            // The main file and eight includes make nine entries, listed in the order they are
            // opened: the main file at 0, inc8.conf at 8.
            ASSERT_EQ(c->config_files.size(), 9u);
            EXPECT_EQ(c->config_files[0].path, main_file);
            EXPECT_EQ(c->config_files[8].path, dir / "inc8.conf");
        } else {
            EXPECT_EQ(ok, 0);
            EXPECT_TRUE(cap.has_run({
                {1, dir / "inc8.conf" + ": line 2: error in configuration files"},
                {1, "too many nested include commands"},
            })) << ::testing::PrintToString(cap.lines());
        }
    }
}

// An error after an include names the main file again, with its own line.
TEST_F(ReaderTest, PositionIsRestoredAfterInclude) {
    // The blank lines take the included file to three lines. The error must still count in the
    // main file, where the include is the first added line and frobnicate the second.
    dir.write("inc.conf", "sysop Inc\n\n\n");
    EXPECT_EQ(read_with("include @T@/inc.conf\nfrobnicate\n"), 0);
    EXPECT_TRUE(cap.has_run({
        {1, main_file + ": line " + std::to_string(base_lines + 2) + ": error in configuration files"},
        {1, "frobnicate: unknown keyword"},
    }));
}

TEST_F(ReaderTest, PasswordsFileSetsPasswordsAndIgnoresJunk) {
    // The lines for 2:5020/3, which has no password, and 2:5020/4, where it is `-`, create no
    // node. Neither do the comment, the blank line and the two lines without a valid address.
    // Quotes are kept as part of the password, words after it are ignored, and the carriage return
    // of the last line must not end up in pw6.
    dir.write("pw",
              "2:5020/2 secret\n"
              "# comment line\n"
              "garbage here\n"
              "2:5020/3\n"
              "\n"
              "bogus\\x pwd\n"
              "2:5020/4 -\n"
              "5020/5 \"pw5\" extra words\n"
              "2:5020/6 pw6\r\n");
    ASSERT_EQ(read_with("node 2:5020/2 host.example\npasswords @T@/pw\n"), 1)
        << ::testing::PrintToString(cap.lines());
    const config* c = config_current();
    std::vector<std::string> got;
    // Address, password and hosts go into one string. A node known just from the passwords file
    // has no hosts, so its expected text ends in a space. For 2:5020/2 the host from the node line
    // has to survive the password being set later.
    for (const ftn_node* n : c->nodes) got.push_back(addr_string(n->addr) + " " + n->pwd + " " + n->hosts);
    // Sorted, so the test does not depend on the order in which nodes are stored.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{
                       "2:5020/2@fidonet secret host.example",
                       "2:5020/5@fidonet \"pw5\" ",
                       "2:5020/6@fidonet pw6 ",
                   }));
    // The passwords file is recorded next to the main file, just as an include is.
    ASSERT_EQ(c->config_files.size(), 2u);
    EXPECT_EQ(c->config_files[1].path, dir / "pw");
    // Ignored lines are passed over without an error: nothing may be logged at level 1.
    for (const log_line& l : cap.lines()) EXPECT_NE(l.level, 1) << l;
}

// Ports that are whole words in range are taken as written.
TEST_F(ReaderTest, PortsAtTheEdgesOfTheRange) {
    // Leading zeros are allowed, as 065535 counts as 65535, and hosts may be separated by `;` or
    // `,`. The ports in the node line are tested just by the read succeeding.
    ASSERT_EQ(read_with("iport 1\noport 65535\nnode 2:5020/2 a.example:1;b.example:065535,c\n"), 1)
        << ::testing::PrintToString(cap.lines());
    EXPECT_EQ(config_current()->iport, 1);
    EXPECT_EQ(config_current()->oport, 65535);
}

// A password is held whole up to the limit and refused beyond it, on the
// node line and in a passwords file, whose errors name its own line.
TEST_F(ReaderTest, PasswordsAreHeldWholeOrRefused) {
    const std::string longest(255, 'q');
    dir.write("pw", "# passwords\n2:5020/3 " + longest + "\n");
    // The password on the node line is 254 n and a final z, 255 in all, so losing the last
    // character would show. The one in the file has the same length.
    ASSERT_EQ(read_with("node 2:5020/2 - " + std::string(254, 'n') + "z\npasswords @T@/pw\n"), 1)
        << ::testing::PrintToString(cap.lines());
    std::vector<std::string> got;
    for (const ftn_node* n : config_current()->nodes) got.push_back(n->pwd);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{std::string(254, 'n') + "z", longest}));

    // A passwords file that must be refused, with the line of that file, not of the main one, that
    // the error names.
    struct pw_case {
        std::string text;
        int line;
        std::string message;
    };
    const pw_case cases[] = {
        {"2:5020/3 ok\n\n2:5020/4 " + std::string(256, 'q') + "\n", 3,
         "password longer than 255 characters"},
        // Cut at the end of the reader's line: the password would be its
        // first characters only.
        {"2:5020/4 " + std::string(1100, 'q') + "\n", 1, "line longer than 1024 characters"},
        {"#" + std::string(1100, 'c') + "\n2:5020/4 " + std::string(2000, 'q') + "\n", 2,
         "line longer than 1024 characters"},
    };
    for (const pw_case& c : cases) {
        SCOPED_TRACE(c.message);
        cap.clear();
        // The write returns the path, which the expected position starts with in place of
        // main_file.
        std::string pw = dir.write("pw", c.text);
        EXPECT_EQ(read_with("passwords @T@/pw\n"), 0);
        EXPECT_TRUE(cap.has_run({
            {1, pw + ": line " + std::to_string(c.line) + ": error in configuration files"},
            {1, c.message},
        })) << ::testing::PrintToString(cap.lines());
    }
    // The rest of an overlong comment line is no line of its own.
    cap.clear();
    // The length limit that refuses a password line does not apply to a comment: 1101 characters
    // pass and the read succeeds.
    dir.write("pw", "#" + std::string(1100, 'c') + "\n2:5020/5 five\n");
    ASSERT_EQ(read_with("passwords @T@/pw\n"), 1) << ::testing::PrintToString(cap.lines());
}

TEST_F(ReaderTest, EmptyFileLacksTheFirstRequiredText) {
    std::string f = dir.write("empty.conf", "");
    EXPECT_EQ(config_read(f.c_str()), 0);
    EXPECT_TRUE(cap.has_run({
        {1, f + ": line 0: error in configuration files"},
        {1, "'sysname' must be defined"},
    })) << ::testing::PrintToString(cap.lines());
}

TEST_F(ReaderTest, MissingMainFileIsReportedFromTheCommandLine) {
    std::string f = dir / "absent.conf";
    EXPECT_EQ(config_read(f.c_str()), 0);
    EXPECT_TRUE(cap.has_run({
        {1, "<command line>: line 0: error in configuration files"},
        {1, "cannot open " + f + ": " + error_text(OS_ENOENT)},
        {1, "error in configuration, using old config"},
    })) << ::testing::PrintToString(cap.lines());
}

// Here text is the complete file, not an addition to the base, because the base already has the
// settings these cases leave out.
struct required_case {
    const char* text;
    int line;
    const char* message;
};

// The required texts, addresses and domains are checked after the whole
// file, against its last line.
TEST_F(ReaderTest, RequiredSettings) {
    const required_case cases[] = {
        {"sysname a\nlocation b\nnodeinfo c\ndomain fidonet @T@/outbound 2\naddress 2:5020/1\n", 5,
         "'sysop' must be defined"},
        {"sysname a\nsysop s\nlocation b\nnodeinfo c\ndomain fidonet @T@/outbound 2\n\n", 6,
         "your address should be defined"},
        {"sysname a\nsysop s\nlocation b\nnodeinfo c\naddress 2:5020/1@fidonet\n", 5,
         "at least one domain should be defined"},
        {"sysname a\nsysop s\nlocation b\nnodeinfo c\naddress 2:5020/1\n", 5,
         "at least one domain must be defined first"},
    };
    for (const required_case& rc : cases) {
        SCOPED_TRACE(rc.message);
        cap.clear();
        std::string f = dir.write("req.conf", rc.text);
        EXPECT_EQ(config_read(f.c_str()), 0);
        EXPECT_TRUE(cap.has_run({
            {1, f + ": line " + std::to_string(rc.line) + ": error in configuration files"},
            {1, rc.message},
        })) << ::testing::PrintToString(cap.lines());
    }
}

} // namespace

namespace {

// The shipped example reads as it is from the top of the source tree.
TEST(ExampleConfiguration, ReadsFromTheSourceTree) {
    // This test has no fixture, so it resets the switches itself.
    reset_switches();
    // The working directory belongs to the whole process, so it is saved here for the tests that
    // run afterwards.
    char cwd[1024];
    ASSERT_TRUE(os_getcwd(cwd, sizeof cwd));
    // The example uses relative paths such as examples/run/in, which resolve only from the top of
    // the source tree.
    ASSERT_TRUE(os_chdir(NORVD_SOURCE_DIR));
    log_capture cap;
    // Keeps what the example's own log settings print out of the test output. The captured text is
    // fetched to end the capture and then dropped.
    testing::internal::CaptureStdout();
    int ok = config_read("examples/norvd.conf");
    testing::internal::GetCapturedStdout();
    const config* c = config_current();
    // Goes back before the result is asserted, since a failing ASSERT returns at once and would
    // leave later tests in the source tree.
    ASSERT_TRUE(os_chdir(cwd));
    // Reading published the example's log settings; the other tests log
    // through their own capture and must not write into the source tree.
    log_apply(1, 1, "", {});
    ASSERT_EQ(ok, 1) << ::testing::PrintToString(cap.lines());
    // Lower levels are more serious, errors being level 1, so the example must read without a
    // message at level 1 or 2.
    for (const log_line& l : cap.lines()) EXPECT_GT(l.level, 2) << l;
    // The paths are stored as written, relative and not made absolute.
    EXPECT_STREQ(c->inbound, "examples/run/in");
    EXPECT_STREQ(c->log, "examples/run/norvd.log");
    ASSERT_EQ(c->addr.size(), 1u);
    // Stays false both when the uplink is not among the nodes and when its password is `-`, so the
    // check below also demands that the node exists.
    bool uplink_has_password = false;
    for (const ftn_node* n : c->nodes)
        if (addr_string(n->addr) == "2:9999/2@fidonet") uplink_has_password = strcmp(n->pwd, "-") != 0;
    EXPECT_TRUE(uplink_has_password);
}

} // namespace
