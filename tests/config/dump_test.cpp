// The configuration dump: every row of the keyword table in its order, in
// the format of its kind, with passwords masked.
#include <gtest/gtest.h>

#include <string>

#include "cfg_test_util.h"
#include "config/config.h"

using namespace cfg_test;

namespace {

// Each case writes a real configuration file into the fixture's own directory, reads it with
// config_read and compares the text that reaches stdout.
class DumpTest : public config_fixture {
protected:
    // Reads text as the whole main file and returns its dump.
    std::string dump_of(const std::string& text) {
        std::string f = dir.write("d.conf", text);
        // This output is thrown away, so that a configuration with debugcfg does not add a second
        // dump to the one returned below.
        testing::internal::CaptureStdout();  // the dump of debugcfg
        int ok = config_read(f.c_str());
        // Ended before the result is looked at: googletest allows one stdout capture at a time,
        // and the early return must not leave this one open.
        testing::internal::GetCapturedStdout();
        if (ok != 1) {
            // An ASSERT macro returns void and cannot be used in a function that returns a string,
            // so the failure is recorded here, with the captured log lines, and the caller goes on
            // with an empty dump.
            ADD_FAILURE() << ::testing::PrintToString(cap.lines());
            return "";
        }
        testing::internal::CaptureStdout();
        config_dump(config_current());
        return testing::internal::GetCapturedStdout();
    }

};

// Sets at least one entry for each list-like keyword whose row has a format of its own. Some lines
// are there for their effect on others: defnode supplies the host and -ip for nodes that have no
// node line, the password file brings in 2:5020/4, and share brings in 2:5020/100. The order
// differs from that of the dump on purpose of the comparison: rows must follow the keyword table,
// not the file.
const char* const full_config =
    "sysname \"Test Station\"\n"
    "sysop \"Test Sysop\"\n"
    "location Testtown\n"
    "nodeinfo TCP,IBN\n"
    "domain fidonet @T@/outbound 2\n"
    "domain fido alias-for fidonet\n"
    "address 2:5020/1@fidonet 2:5020/1.5\n"
    "inbound @T@/in\n"
    "node 2:5020/2 host.example secret c @T@/outbound/box -nomd\n"
    "node 2:5020/3 127.0.0.1 - - - - -nd\n"
    "defnode 127.0.0.1 -ip\n"
    "passwords @T@/pw\n"
    "flag !@T@/toss.now *.pkt\n"
    "exec \"toss *F\" *.tic\n"
    "ftrans /a /b\n"
    "skip all - *.zip\n"
    "skip unlisted !100 *.mp3\n"
    "overwrite *.tic\n"
    "present-aka 2:5020/1 !1:*\n"
    "hide-aka 2:5020/1.5 2:*\n"
    "share 2:5020/100 2:5020/2 2:5020/3\n"
    "inboundcase mixed\n"
    "check-pkthdr secure bad\n"
    "percents\n"
    "debugcfg\n";

// The exact text expected for full_config, so a new keyword, a changed default or a moved table
// row needs a change here too. Values start after 25 columns. Several rows differ from what was
// written: "-" as the size in skip becomes -1, the "!" of flag becomes [Imm], -nd shows as "-nr
// -nd", and inbound-nonsecure, which is not given, shows the inbound directory. The hide-aka entry
// is listed under present-aka, where both kinds keep their order.
const char* const full_dump =
        "passwords                [this item cannot be displayed]\n"
        "include                  \n"
        "    @T@/d.conf\n"
        "    @T@/pw\n"
        "log                      \"\"\n"
        "loglevel                 4\n"
        "conlog                   1\n"
        "binlog                   \"\"\n"
        "fdinhist                 \"\"\n"
        "fdouthist                \"\"\n"
        "tzoff                    -1\n"
        "domain                   \n"
        "    fidonet @T@/outbound 2\n"
        "    fido alias-for fidonet\n"
        "address                  \n"
        "    2:5020/1@fidonet\n"
        "    2:5020/1.5@fidonet\n"
        "sysname                  \"Test Station\"\n"
        "bindaddr                 \"\"\n"
        "sysop                    \"Test Sysop\"\n"
        "location                 \"Testtown\"\n"
        "nodeinfo                 \"TCP,IBN\"\n"
        "iport                    24554\n"
        "oport                    24554\n"
        "rescan-delay             60\n"
        "call-delay               60\n"
        "timeout                  300\n"
        "oblksize                 4096\n"
        "maxservers               100\n"
        "maxclients               100\n"
        "inbound                  \"@T@/in\"\n"
        "inbound-nonsecure        \"@T@/in\"\n"
        "temp-inbound             \"\"\n"
        "node                     \n"
        "    0:0/0@defnode        127.0.0.1 - f - - -ip\n"
        "    2:5020/2@fidonet     host.example ******** c @T@/outbound/box - -nomd\n"
        "    2:5020/3@fidonet     127.0.0.1 - f - - -nr -nd\n"
        "    2:5020/4@fidonet     127.0.0.1:24554 ******** f - - -ip\n"
        "    2:5020/100@fidonet   127.0.0.1:24554 - f - - -ip\n"
        "defnode                  [see 0:0/0@defnode]\n"
        "kill-dup-partial-files   <not defined>\n"
        "kill-old-partial-files   0\n"
        "kill-old-bsy             0\n"
        "dupe-days                7\n"
        "percents                 [yes]\n"
        "minfree                  -1\n"
        "minfree-nonsecure        65536\n"
        "flag                     \n"
        "    [Imm] \"@T@/toss.now\" on \"*.pkt\"\n"
        "exec                     \n"
        "    \"toss *F\" on \"*.tic\"\n"
        "debugcfg                 [yes]\n"
        "printq                   <not defined>\n"
        "try                      0\n"
        "hold                     0\n"
        "hold-skipped             3600\n"
        "backresolv               <not defined>\n"
        "pid-file                 \"\"\n"
        "proxy                    \"\"\n"
        "socks                    \"\"\n"
        "ftrans                   \n"
        "    \"/a\" => \"/b\"\n"
        "send-if-pwd              <not defined>\n"
        "root-domain              \"fidonet.net.\"\n"
        "prescan                  <not defined>\n"
        "connect-timeout          0\n"
        "filebox                  \"\"\n"
        "brakebox                 \"\"\n"
        "deletebox                <not defined>\n"
        "skip                     \n"
        "    all  -1 \"*.zip\"\n"
        "    unlisted !100 \"*.mp3\"\n"
        "inboundcase              mixed\n"
        "deletedirs               <not defined>\n"
        "bsy-age-only             <not defined>\n"
        "overwrite                \n"
        "    \"*.tic\"\n"
        "share                    \n"
        "    2:5020/100@fidonet 2:5020/2@fidonet 2:5020/3@fidonet\n"
        "check-pkthdr             secure bad\n"
        "aso                      <not defined>\n"
        "perl-hooks               \"\"\n"
        "perl-dll                 \"\"\n"
        "perl-strict              <not defined>\n"
        "nolog                    \n"
        "hide-aka                 \n"
        "    [see present-aka]\n"
        "present-aka              \n"
        "    present-aka 2:5020/1@fidonet !1:*\n"
        "    hide-aka 2:5020/1.5@fidonet  2:*\n"
        "umask                    007\n"
        "maxpending-per-ip        2\n"
        "handshake-timeout        30\n"
        "maxpartials-nonsecure    100\n"
        "status-file              \"\"\n";

TEST_F(DumpTest, EveryRowInTableOrder) {
    dir.mkdir("outbound/box");
    // Node 2:5020/4 occurs only in this file, so its row in the dump shows that the password file
    // was read.
    dir.write("pw", "2:5020/4 pw4\n");
    std::string out = dump_of(full_config);
    // expand puts this test's directory in place of "@T@", just as write did for the
    // configuration.
    EXPECT_EQ(out, dir.expand(full_dump));
    // Checked apart from the full comparison, so a password copied into full_dump by mistake would
    // still fail the test. "secret" comes from a node line and "pw4" from the password file, the
    // two sources of passwords here.
    EXPECT_EQ(out.find("secret"), std::string::npos);
    EXPECT_EQ(out.find("pw4"), std::string::npos);
}

// debugcfg prints the dump while the configuration is read.
TEST_F(DumpTest, DebugcfgDumpsWhileReading) {
    dir.mkdir("outbound/box");
    dir.write("pw", "2:5020/4 pw4\n");
    std::string f = dir.write("d.conf", full_config);
    testing::internal::CaptureStdout();
    ASSERT_EQ(config_read(f.c_str()), 1);
    // Equality with the same text shows that the dump is made after the password file and the
    // shared nodes are in, and that reading prints nothing else to stdout.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), dir.expand(full_dump));
}

TEST_F(DumpTest, RowsOfSettingsNotGiven) {
    // Five dashes leave host, password, flavour and both boxes unset; the flavour then shows as
    // "f" in the rows below. The two nodes carry different -hc and -nohc switches, so that both
    // forms are seen.
    std::string out = dump_of(base_config() + "log @T@/norvd.log\nnode 2:5020/9 - - - - - -md -hc -sip\n"
                                              "node 2:5020/8 - - - - - -nohc\n");
    std::string t = dir.path();
    // Each row is searched for by itself, so this test says nothing about their order;
    // EveryRowInTableOrder covers that.
    for (const std::string& row : {
             "log                      \"" + t + "/norvd.log\"\n",
             std::string("defnode                  <not defined>\n"),
             std::string("check-pkthdr             <disabled>\n"),
             std::string("inboundcase              save\n"),
             std::string("skip                     \n"),
             std::string("    2:5020/8@fidonet     - - f - - -nohc\n"),
             std::string("    2:5020/9@fidonet     - - f - - -md -hc -sip\n"),
         })
        EXPECT_NE(out.find(row), std::string::npos) << row << "in\n" << out;
}

// A proxy's host and port show; its user name and password never do.
TEST_F(DumpTest, ProxyCredentialsAreMasked) {
    // Pairs of configuration lines and the rows they must give. Everything after the first slash
    // becomes a single mask, so a user name alone looks the same as a user name with a password.
    // With nothing after the slash the slash stays and no mask is added. Colons inside an IPv6
    // address must not disturb this. The two rows form one string, so socks must follow proxy
    // directly.
    const std::pair<const char*, const char*> cases[] = {
        {"proxy gate.example:8080/fidouser/Zq9pass\nsocks sg.example:1080/fidouser/Zq9pass\n",
         "proxy                    \"gate.example:8080/********\"\n"
         "socks                    \"sg.example:1080/********\"\n"},
        {"proxy gate.example/fidouser\nsocks sg.example/\n",
         "proxy                    \"gate.example/********\"\n"
         "socks                    \"sg.example/\"\n"},
        {"socks sg.example\n",
         "proxy                    \"\"\n"
         "socks                    \"sg.example\"\n"},
        {"proxy [2001:db8::8]:8080/fidouser/Zq9pass\nsocks [::1]/\n",
         "proxy                    \"[2001:db8::8]:8080/********\"\n"
         "socks                    \"[::1]/\"\n"},
    };
    // All rounds write the same file and read it anew. The third gives no proxy and expects an
    // empty one, so a value kept from the round before would show.
    for (const auto& c : cases) {
        std::string out = dump_of(base_config() + c.first);
        EXPECT_NE(out.find(c.second), std::string::npos) << c.first << out;
        // Searches the whole dump and not just the two rows, so credentials printed anywhere else
        // fail as well.
        EXPECT_EQ(out.find("fidouser"), std::string::npos) << c.first;
        EXPECT_EQ(out.find("Zq9pass"), std::string::npos) << c.first;
    }
}

// IPv6 forms show as they are used: the address to listen on without its
// brackets, bracketed host-list items as written.
TEST_F(DumpTest, IPv6Forms) {
    // The host list mixes a bracketed address with a port, one without, and a plain name, with
    // both ";" and "," between items, to show that the list is not rewritten.
    std::string out = dump_of(base_config() + "bindaddr [::1]\n"
                                              "node 2:5020/7 [2001:db8::7]:24555;[::1],h.example -\n");
    EXPECT_NE(out.find("bindaddr                 \"::1\"\n"), std::string::npos) << out;
    // The text ends at the flavour, so the fields after it are left open.
    EXPECT_NE(out.find("2:5020/7@fidonet     [2001:db8::7]:24555;[::1],h.example - f"),
              std::string::npos)
        << out;
}

} // namespace
