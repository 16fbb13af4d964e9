// What the script is given, seen from inside it: the constants, the
// configuration snapshot, Log, aeq, arm and msg_send with their wrong
// calls, read-only values, and how a hook's error is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "perl_fixture.h"
#include "platform/sys.h"

namespace {

using namespace perl_test;

// Runs hook scripts inside a real daemon and judges them by the lines they leave in its log. The
// fixture's start() writes the script and launches the daemon, whose on_start hook does most of
// the work; the tests then search log_text(). Expression rows are tied to their log lines by row
// index, error rows by the order of the report's lines. Two of the tests end by checking that the
// daemon stops with 0, while the fatal-level test expects it to have ended by itself.
struct expr_case {
    const char* expr;      // Perl, evaluated in on_start
    const char* expected;  // its value; "undef" for undef
};

TEST_F(PerlHooks, ValuesAndFunctionsSeenByTheScript)
{
    // Some rows need the configuration passed to start() below: "skip !2 *.exe" appears as size
    // 2048 and destr 1, and the share line fills $share. arm() deletes the matching entries in
    // place and returns how many went: '1:2/3' against the four-element list gives 1 and leaves
    // word, undef and 1:2/4.
    const expr_case cases[] = {
        {"$SECURE", "2"},
        {"$NONSECURE", "1"},
        {"$WE_NONSECURE", "257"},
        {"$REMOTE_NONSECURE", "258"},
        {"$OK . $FAILED", "10"},
        {"join ',', $BAD_CALL, $BAD_MERR, $BAD_MBSY, $BAD_IO, $BAD_TIMEOUT, $BAD_AKA, $BAD_AUTH",
         "1,2,3,4,5,6,7"},
        {"$config{sysname}", "e2e node"},
        {"$config{loglevel}", "6"},
        {"$config{timeout} // 'none'", "none"},
        {"$config{temp_inbound}", ""},
        {"defined $config{pkthdr_badext} ? 1 : 0", "0"},
        {"exists $config{check_pkthdr} ? 1 : 0", "0"},
        {"join ',', @addr", "2:5020/9999@fidonet"},
        {"$domain{fidonet}{defzone}", "2"},
        {"$domain{fidonet}{dir}", "out"},
        {"$node{'2:5020/1@fidonet'}{pwd}", "secret"},
        {"$node{'2:5020/2@fidonet'}{MD}", "1"},
        {"exists $node{'2:5020/1@fidonet'}{MD} ? 1 : 0", "0"},
        {"join ',', map { \"$_->{mask}/$_->{size}/$_->{destr}\" } @skip", "*.exe/2048/1"},
        {"join ',', @{$share{'2:5020/500@fidonet'}}", "2:5020/1@fidonet,2:5020/2@fidonet"},
        {"aeq('1:*', '1:2/3')", "1"},
        {"aeq('1:2/3', '1:2/3.0')", "1"},
        {"aeq('1:2/3', 'junk', '1:2/4', '1:2/3@fidonet')", "1"},
        {"aeq('1:2/3', '1:2/4')", "0"},
        {"aeq('', '1:2/3')", "undef"},
        {"aeq('1:2/3')", "undef"},
        {"aeq('2:5020/*', '2:5021/1', '2:5020/1.5')", "1"},
        {"do { my @l = ('1:2/3', 'word', undef, '1:2/4'); my $n = arm(\\@l, '1:2/3');"
         " $n . ':' . join(',', map { $_ // 'U' } @l) }",
         "1:word,U,1:2/4"},
        {"do { my @l = ('2:5020/1', '2:5020/2.1', '3:1/1'); my $n = arm(\\@l, '2:5020/*', '3:1/1');"
         " $n . ':' . scalar(@l) }",
         "3:0"},
        {"arm('not a ref', '1:2/3')", "undef"},
        {"arm([])", "undef"},
        {"eval { $SECURE = 5; 1 } ? 'assigned' : ($@ =~ /read-only/ ? 'refused' : $@)", "refused"},
        {"eval { $config{sysname} = 'x'; 1 } ? 'assigned' : ($@ =~ /read-only/ ? 'refused' : $@)",
         "refused"},
        {"eval { $node{'2:5020/1@fidonet'}{pwd} = 'x'; 1 } ? 'assigned' : 'refused'", "refused"},
    };
    // Undef is logged as the word undef, so a row can tell it from an empty string.
    std::string script = "sub show { my ($i, $v) = @_; Log(2, \"R$i=\" . (defined $v ? $v : 'undef')) }\n"
                         "sub on_start {\n";
    // scalar() makes every expression yield exactly one argument; the first row becomes show(0,
    // scalar($SECURE)).
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
        script += "  show(" + std::to_string(i) + ", scalar(" + cases[i].expr + "));\n";
    // These calls share one hook, so the messages expected from the later ones also show that the
    // earlier wrong calls did not end it.
    script += "  Log('at level three');\n"
              "  Log(1, 2, 3);\n"
              "  Log();\n"
              "  msg_send(0, 'nowhere');\n"
              "  msg_send(1);\n"
              "}\n";
    start(script.c_str(),
          "skip !2 *.exe\nnode 2:5020/500 -\nshare 2:5020/500 2:5020/1 2:5020/2\n");
    std::string log = d->log_text();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].expr);
        // The newline is part of the match: without it an expected "1" would accept "10", and an
        // empty expected value would accept anything.
        std::string want = "R" + std::to_string(i) + "=" + cases[i].expected + "\n";
        EXPECT_NE(log.find("] " + want), std::string::npos) << log;
    }
    EXPECT_TRUE(logged("\n- ") && logged("] at level three\n"));
    // The aeq and arm complaints come from table rows whose value is undef: aeq with one address,
    // arm with a string for its list, and arm([]).
    EXPECT_TRUE(logged("aeq() requires 2 or more parameters, 1 exist"));
    EXPECT_TRUE(logged("first parameter to arm() should be array reference"));
    EXPECT_TRUE(logged("arm() requires 2 or more parameters, 1 exist"));
    EXPECT_TRUE(logged("wrong params number to Log (need 1 or 2, exist 3)"));
    EXPECT_TRUE(logged("wrong params number to Log (need 1 or 2, exist 0)"));
    EXPECT_TRUE(logged("can't find $__state pointer"));
    EXPECT_TRUE(logged("wrong params number to msg_send (needs 2, exist 1)"));
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, LogLevelsAndTheFatalLevel)
{
    // The fatal line depends on the caller's address because start() runs a probe session of its
    // own, which must get through. The @ closing the pattern keeps 5020/1 from matching 5020/10.
    start("sub on_start { Log(3, 'three'); Log('default'); Log(1, 'one'); }\n"
          "sub on_exit { Log(2, 'on_exit ran') }\n"
          "sub after_handshake { Log(0, 'fatal from the script') if \"@he\" =~ m{5020/1\\@}; 0 }\n");
    std::string log = d->log_text();
    EXPECT_TRUE(logged("] three\n"));
    EXPECT_TRUE(logged("] default\n"));
    // Marks: level 3 '-', level 1 '?'.
    auto mark_of = [&](const std::string& msg) {
        // Steps back from the message to the start of its line and returns the first character
        // there. On the log's first line rfind gives npos, and adding 1 wraps to index 0. A
        // missing message gives '\0', which equals no mark.
        size_t at = log.find("] " + msg + "\n");
        if (at == std::string::npos) return '\0';
        size_t line = log.rfind('\n', at);
        return log[line + 1];
    };
    EXPECT_EQ(mark_of("three"), '-');
    EXPECT_EQ(mark_of("default"), '-');
    EXPECT_EQ(mark_of("one"), '?');

    // A level-0 line ends the daemon like any fatal line, here before
    // our login completes.
    xfer_test::remote r;
    EXPECT_FALSE(r.login(*d));
    // Waits at most about 5 seconds (500 times 10 ms) for the process to go.
    for (int i = 0; i < 500 && d->running(); i++) os_sleep_ms(10); // poll interval
    EXPECT_FALSE(d->running());
    EXPECT_TRUE(logged("fatal from the script"));
    EXPECT_EQ(logged_count("on_exit ran"), 1);
    // The session thread that ended the process does not wait for itself.
    EXPECT_FALSE(logged("still running"));
}

struct error_case {
    const char* name;
    const char* body;                 // of on_start
    std::vector<std::string> lines;   // the report, in order
};

TEST_F(PerlHooks, ErrorsOfAHookAreReportedWithTheirLines)
{
    // A one-line error stands on the header line itself; a longer one gets a header ending in
    // "below:" and each line indented by two spaces, empty ones included. Both forms of exit must
    // arrive as errors of the hook, not end the process.
    const error_case cases[] = {
        {"one line", "die \"one line\\n\"", {"Perl on_start error: one line"}},
        {"two lines", "die \"first\\nsecond\\n\"",
         {"Perl on_start error below:", "  first", "  second"}},
        {"empty line inside", "die \"a\\n\\nb\\n\"", {"Perl on_start error below:", "  a", "  ", "  b"}},
        {"read-only", "$BAD_IO = 1",
         {"Perl on_start error: Modification of a read-only value attempted at hooks.pl line 1."}},
        {"exit", "exit(3)", {"Perl on_start error: exit(3) called at hooks.pl line 1."}},
        {"CORE::exit", "CORE::exit(4)", {"Perl on_start error: exit(4) called at hooks.pl line 1."}},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string script = std::string("sub on_start { ") + c.body + " }\n";
        start(script.c_str());
        std::string log = d->log_text();
        size_t at = 0;
        for (const std::string& l : c.lines) {
            // Searching on from the previous match enforces the order of the lines.
            size_t found = log.find("] " + l + "\n", at);
            ASSERT_NE(found, std::string::npos) << l << "\n" << log;
            at = found + 1;
        }
        // Nothing more of the report follows its last line.
        size_t next = log.find('\n', at);
        ASSERT_NE(next, std::string::npos);
        // One space follows the bracket and two are the indent, so this would find a further
        // report line.
        EXPECT_EQ(log.find("]   ", next), std::string::npos) << log;
        // The daemon serves on.
        xfer_test::remote r;
        ASSERT_TRUE(r.login(*d));
        EXPECT_EQ(r.finish(), norvp_test::peer_status::closed);
        EXPECT_EQ(d->stop(6), 0);
        // Destroys this daemon before the next start(); make() would otherwise build the new one
        // while the old still exists.
        d.reset();
    }
}

} // namespace
