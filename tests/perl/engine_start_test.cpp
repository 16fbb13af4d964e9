// Starting the engine against the real daemon: every way the start can
// fail leaves the daemon serving without hooks (or, with perl-strict,
// ends it), compile and main-body errors reach the log, extension modules
// load, and the queue switches are settled once.
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "perl_fixture.h"
#include "platform/sys.h"

namespace {

using namespace perl_test;
using norvd_test::log_line;

// Script and library vary independently of strict, so the same fault can be tried both ways:
// without strict the daemon must serve, with it the start must fail.
struct start_case {
    const char* name;
    const char* script;   // null: no script file at all
    const char* dll;      // perl-dll
    bool strict;
    const char* line;     // a line the start logs, or ""
};

// A hook that would log if the engine ran.
const char* const PROOF = "sub on_start { Log(2, 'engine runs') }\n";

// libm.so.6 is a real library without Perl's symbols, so loading succeeds and the first lookup
// fails. The other cases stop earlier, at the missing setting or library, or later, at the script
// itself.
TEST_F(PerlHooks, FailedStartsLeaveTheDaemonWithoutHooks)
{
    const start_case cases[] = {
        {"no perl-dll", PROOF, "", false, "You should define `perl-dll' in config to use Perl hooks"},
        {"no such library", PROOF, "libnorvd-no-such-perl.so.5", false,
         "perl_init(): can't load library libnorvd-no-such-perl.so.5"},
        {"library without Perl", PROOF, "libm.so.6", false,
         "perl_init(): can't load method Perl_sv_2pv_flags"},
        {"syntax error", "sub on_start { Log(2, 'engine runs') \n", libperl(), false,
         "Perl error: Missing right curly"},
        {"no script", nullptr, libperl(), false, ""},
        {"no perl-dll, strict", PROOF, "", true, "error parsing Perl script hooks.pl"},
        {"syntax error, strict", "sub on_start {\n", libperl(), true,
         "error parsing Perl script hooks.pl"},
        {"no script, strict", nullptr, libperl(), true, "error parsing Perl script hooks.pl"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_setup setup;
        // The high log level lets the detailed perl_init() lines through, so that the missing end
        // line below means something.
        setup.extra_config = hook_config(c.dll) + (c.strict ? "perl-strict\n" : "") + "loglevel 7\n";
        d = std::make_unique<test_daemon>(setup);
        // With a null script the configuration still names hooks.pl, but the file is never
        // written.
        if (c.script) norvd_test::write_file(d->dir() + "/hooks.pl", c.script);
        bool started = d->start();
        std::string log = d->log_text();
        if (c.strict) {
            EXPECT_FALSE(started);
        } else {
            ASSERT_TRUE(started) << d->console();
            // The start probe's session went through without hooks.
            EXPECT_NE(log.find("done ("), std::string::npos);
        }
        if (c.line[0]) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        // Checked in every case: neither a hook nor the end of the engine's start may show up,
        // whatever the reason for the failure.
        EXPECT_EQ(log.find("engine runs"), std::string::npos);
        EXPECT_EQ(log.find("perl_init(): end"), std::string::npos);
        if (!c.script) {
            // An unreadable script fails without a word of its own.
            EXPECT_EQ(log.find("Perl error"), std::string::npos);
            EXPECT_EQ(log.find("perl_init(): can't"), std::string::npos);
        }
        // With strict the daemon never came up, so there is nothing to stop.
        if (started) {
            EXPECT_EQ(d->stop(6), 0);
        }
        d.reset();
    }
}

// Two undeclared variables give two errors from one compilation, and each must have its own log
// line. The daemon starts all the same because strict is not set.
TEST_F(PerlHooks, CompileErrorsAreLoggedLineByLineAndTheParseResultToo)
{
    make("use strict;\n$undeclared = 1;\n$other = 2;\n", "loglevel 7\n");
    ASSERT_TRUE(d->start());
    EXPECT_TRUE(logged("Perl error: Global symbol \"$undeclared\" requires explicit package name"))
        << d->log_text();
    EXPECT_TRUE(logged("Perl error: Global symbol \"$other\" requires explicit package name"));
    std::string log = d->log_text();
    size_t rc = log.find("perl_init(): parse rc=");
    ASSERT_NE(rc, std::string::npos);
    // A result of 0 would mean that the script compiled; the test wants any other value.
    EXPECT_EQ(log.find("perl_init(): parse rc=0"), std::string::npos);
    // The compiler's lines come before the result, and nothing runs.
    EXPECT_LT(log.find("Perl error: "), rc);
    EXPECT_EQ(log.find("perl_init(): running body"), std::string::npos);
    EXPECT_EQ(d->stop(6), 0);
}

// Perl defines subs while compiling, before the body runs, so on_start exists although the body
// dies. The text printed to STDERR and the message of die both reach the log with the same prefix.
TEST_F(PerlHooks, MainBodyErrorIsLoggedAndTheHooksStillRun)
{
    start("print STDERR \"a warning\\n\";\ndie \"body failed\\n\";\n"
          "sub on_start { Log(2, 'engine runs') }\n");
    EXPECT_TRUE(logged("engine runs")) << d->log_text();
    std::string log = d->log_text();
    EXPECT_NE(log.find("Perl error: a warning"), std::string::npos);
    EXPECT_NE(log.find("Perl error: body failed"), std::string::npos);
    EXPECT_EQ(d->stop(6), 0);
}

// These modules have compiled parts that Perl loads at run time, so a script in plain Perl would
// not show whether that works. Each result can be checked by hand or against the known MD5 of
// "abc": floor(2.5) is 2 and 1+2+3 is 6.
TEST_F(PerlHooks, ExtensionModulesLoad)
{
    start("use POSIX ();\nuse Digest::MD5 qw(md5_hex);\nuse List::Util qw(sum);\n"
          "sub on_start { Log(2, 'md5 ' . md5_hex('abc') . ' floor ' . POSIX::floor(2.5) .\n"
          "  ' sum ' . sum(1, 2, 3)) }\n");
    EXPECT_TRUE(logged("md5 900150983cd24fb0d6963f7d28e17f72 floor 2 sum 6")) << d->log_text();
    EXPECT_EQ(d->stop(6), 0);
}

// The script sets $manage_queue but leaves $want_queue unset.
TEST_F(PerlHooks, QueueManagementWithoutWantQueueIsRefusedOnce)
{
    start("our $manage_queue = 1;\nsub on_handshake { 0 }\n");
    std::string log = d->log_text();
    size_t first = log.find("Perl queue management requires $want_queue to be set");
    ASSERT_NE(first, std::string::npos);
    // Searching from one past the first hit finds a second copy if there is one; a repeated
    // complaint fails the test.
    EXPECT_EQ(log.find("Perl queue management requires", first + 1), std::string::npos);
    EXPECT_EQ(d->stop(6), 0);
}

TEST_F(PerlHooks, OnStartAndOnExitRunOnceEach)
{
    start("sub on_start { Log(2, \"started in main, \" . scalar(@addr) . ' address(es)') }\n"
          "sub on_exit { Log(2, 'exiting') }\n");
    // The daemon is stopped before the log is read, because on_exit has nothing to log until then.
    ASSERT_EQ(d->stop(6), 0);
    std::string log = d->log_text();
    // The count in the line shows that @addr is already filled when on_start runs.
    size_t started = log.find("started in main, 1 address(es)");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_EQ(log.find("started in main", started + 1), std::string::npos);
    size_t exiting = log.find("exiting");
    ASSERT_NE(exiting, std::string::npos);
    EXPECT_EQ(log.find("exiting", exiting + 1), std::string::npos);
    // Both positions are first and sole occurrences by now, so comparing them settles the order.
    EXPECT_LT(started, exiting);
}

// The hook hears the lines of on_start and of the script's start like any
// other; only a Log() inside on_log itself is written past it.
TEST_F(PerlHooks, OnLogHearsTheLinesOfOnStart)
{
    start("sub on_log {\n"
          "  if (/^from on_start/) { s/from on_start/heard by on_log/; Log(2, 'inside on_log') }\n"
          "  1 }\n"
          "sub on_start { Log(2, 'from on_start') }\n");
    ASSERT_EQ(d->stop(6), 0);
    std::string log = d->log_text();
    EXPECT_EQ(log.find("from on_start"), std::string::npos) << log;
    EXPECT_EQ(logged_count("heard by on_log"), 1) << log;
    EXPECT_EQ(logged_count("inside on_log"), 1) << log;
}

} // namespace

namespace {

using namespace perl_test;

TEST_F(PerlHooks, TheExampleScriptRuns)
{
    std::string script = norvd_test::read_file(std::string(NORVD_SOURCE_DIR) + "/examples/hooks.pl");
    ASSERT_FALSE(script.empty());
    start(script.c_str());
    EXPECT_TRUE(logged("hooks loaded for e2e node (2:5020/9999@fidonet)")) << d->log_text();
    // Its after_recv files nodelists by the stored path alone: a name on
    // the wire that climbs out is stored in the inbound, and filed there.
    const std::string in = d->dir() + "/in";
    std::filesystem::create_directories(in + "/nodelist");
    xfer_test::remote r;
    ASSERT_TRUE(login_first(r, *d));
    for (const char* name : {"nodelist.z01", "../../nodelist.z02", "note.txt"}) {
        norvp_test::peer_block b;
        ASSERT_TRUE(r.p.send_file(name, std::string("content of ") + name, 1700000000));
        ASSERT_EQ(r.next_answer(b), norvp_test::peer_status::ok);
        EXPECT_EQ(b.type, norvp_test::M_GOT) << name;
    }
    EXPECT_EQ(r.finish(), norvp_test::peer_status::closed);
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1@fidonet, OK"));
    EXPECT_TRUE(d->has("session with 2:5020/1@fidonet done, rc=1"));
    EXPECT_EQ(norvd_test::read_file(in + "/nodelist/nodelist.z01"), "content of nodelist.z01");
    EXPECT_EQ(xfer_test::list_files(in + "/nodelist"), std::vector<std::string>{"nodelist.z01"});
    EXPECT_EQ(xfer_test::list_files(in).size(), 2u); // note.txt and the climber, renamed
    EXPECT_EQ(norvd_test::read_file(in + "/note.txt"), "content of note.txt");
    EXPECT_TRUE(d->has("filing nodelist.z01 into " + in + "/nodelist"));
    EXPECT_FALSE(norvd_test::path_exists(d->dir() + "/nodelist.z02"));
    EXPECT_FALSE(logged("Perl error"));
    EXPECT_EQ(d->stop(6), 0);
    EXPECT_TRUE(logged("hooks stopped"));
}

} // namespace

namespace {

// A build made without the Perl headers: the daemon runs, the start fails
// with the loading line.
TEST(PerlAbsent, HooksConfiguredWithoutAnEngineLeaveTheDaemonServing)
{
    // A run-time check, not a preprocessor one, so the rest of the test is compiled in builds with
    // the engine too.
    if (NORVD_TEST_PERL_ENGINE) GTEST_SKIP() << "this build has the engine";
    norvd_test::daemon_setup setup;
    setup.extra_config = perl_test::hook_config();
    norvd_test::test_daemon d(setup);
    norvd_test::write_file(d.dir() + "/hooks.pl", "sub on_start { Log(2, 'engine runs') }\n");
    ASSERT_TRUE(d.start());
    std::string log = d.log_text();
    // The configured library is named as if it could not be loaded, even where it is installed:
    // without the engine there is nothing to load it with.
    EXPECT_NE(log.find(std::string("perl_init(): can't load library ") + perl_test::libperl()),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("engine runs"), std::string::npos);
    EXPECT_EQ(d.stop(6), 0);
}

} // namespace
