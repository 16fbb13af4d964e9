// Running the daemon the way a sysop does on this platform: a cron-style
// poll-and-quit run that ends with its last call, one daemon per pid file,
// and a reload on SIGHUP that keeps the daemon running.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"
#include "support/notify_listener.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace {

using norvd_test::daemon_setup;
using norvd_test::notify_listener;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;

namespace fs = std::filesystem;

const int WAIT_MS = 15000;

// The outbound base name of 2:5020/<node> in the harness's layout.
std::string bso_name(int node)
{
    char name[16];
    std::snprintf(name, sizeof name, "%04x%04x", 5020u, (unsigned)node);
    return name;
}

// The files directly in a directory.
int file_count(const std::string& dir)
{
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) n++;
    return n;
}

// A second system, 2:5020/1, that calls the daemon's 2:5020/9999 with the
// password the daemon knows it by. Its configuration lives in the
// directory of a (never started) harness daemon, so it is removed with it.
std::string caller_config(const test_daemon& home, uint16_t callee_port,
                          const std::string& extra)
{
    const std::string& d = home.dir();
    std::string conf = d + "/caller.conf";
    write_file(conf, "log " + d + "/caller.log\n"
                     "loglevel 6\n"
                     "conlog 1\n"
                     "domain fidonet " + home.outbound() + " 2\n"
                     "address 2:5020/1@fidonet\n"
                     "sysname \"calling node\"\n"
                     "sysop \"Test Sysop\"\n"
                     "location \"Loopback\"\n"
                     "nodeinfo \"TCP,IBN\"\n"
                     "inbound " + d + "/in\n"
                     "inbound-nonsecure " + d + "/insec\n"
                     "timeout 20\n"
                     "node 2:5020/9999 127.0.0.1:" + std::to_string(callee_port) + " secret\n" +
                     extra + "\n");
    return conf;
}

TEST(PollAndQuit, EndsWithItsLastCallNotAfterTheRescanPause)
{
    test_daemon callee;
    ASSERT_TRUE(callee.start()) << callee.console();
    test_daemon home; // only its directory tree is used

    // A rescan pause far beyond the deadline below: the run must not
    // wait for it once its only call is over.
    std::string conf = caller_config(home, callee.port(), "rescan-delay 600\ncall-delay 600\n");
    const std::string packet = home.outbound() + "/" + bso_name(9999) + ".cut";
    write_file(packet, std::string(200, 'P'));

    run_result r = run_program(NORVD_BIN, {"-p", conf}, {"-NORVD_RERUN"}, 30);
    const std::string log = read_file(home.dir() + "/caller.log");
    ASSERT_FALSE(r.timed_out) << log;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(log.find("the queue is empty, quitting..."), std::string::npos) << log;
    // The call really happened: the packet went over and left the outbound.
    EXPECT_FALSE(path_exists(packet));
    ASSERT_TRUE(callee.wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1", 1, WAIT_MS))
        << callee.log_text();
    EXPECT_EQ(file_count(callee.dir() + "/in"), 1);
}

TEST(PollAndQuit, EmptyQueueEndsAtOnceWithZero)
{
    test_daemon home;
    std::string conf = caller_config(home, norvd_test::free_port(), "rescan-delay 600\n");
    run_result r = run_program(NORVD_BIN, {"-p", conf}, {"-NORVD_RERUN"}, 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(read_file(home.dir() + "/caller.log").find("the queue is empty, quitting..."),
              std::string::npos);
}

TEST(PollAndQuit, AFailedCallIsNotRepeatedBeforeTheRescanPause)
{
    test_daemon home;
    // Nobody listens there: the call fails and its mail stays, so the run
    // must go on pausing instead of quitting or dialling again at once.
    std::string conf = caller_config(home, norvd_test::free_port(), "rescan-delay 2\n");
    write_file(home.outbound() + "/" + bso_name(9999) + ".cut", std::string(200, 'P'));
    int64_t pid = os_spawn(NORVD_BIN, {"-p", conf}, {"-NORVD_RERUN"}, "", "", "");
    ASSERT_GT(pid, 0);
    const std::string log_path = home.dir() + "/caller.log";
    auto calls = [&] {
        std::string log = read_file(log_path);
        int n = 0;
        for (size_t p = log.find("call to 2:5020/9999"); p != std::string::npos;
             p = log.find("call to 2:5020/9999", p + 1))
            n++;
        return n;
    };
    uint64_t deadline = os_monotonic_ms() + 20000;
    while (calls() < 2 && os_monotonic_ms() < deadline) os_sleep_ms(20);
    int code = -1;
    EXPECT_EQ(os_wait_process(pid, 0, &code), 0) << "the run ended: " << read_file(log_path);
    os_signal_process(pid, 6);
    if (os_wait_process(pid, 15000, &code) != 1) {
        os_signal_process(pid, 9);
        os_wait_process(pid, -1, nullptr);
    }
    const std::string log = read_file(log_path);
    ASSERT_GE(calls(), 2) << log;
    EXPECT_NE(log.find("unable to connect"), std::string::npos) << log;
    EXPECT_EQ(log.find("the queue is empty"), std::string::npos) << log;
}

// What cron reads: 2 when calls failed and mail is still waiting (here the
// node is held after its one allowed failure), and the waiting node named.
TEST(PollAndQuit, FailedCallsWithMailLeftEndWithTwo)
{
    test_daemon home;
    norvd_test::refusing_port refused;
    std::string conf =
        caller_config(home, refused.port(), "rescan-delay 1\ntry 1\nhold 600\n");
    write_file(home.outbound() + "/" + bso_name(9999) + ".cut", std::string(200, 'P'));
    run_result r = run_program(NORVD_BIN, {"-p", conf}, {"-NORVD_RERUN"}, 30);
    const std::string log = read_file(home.dir() + "/caller.log");
    ASSERT_FALSE(r.timed_out) << log;
    EXPECT_EQ(r.exit_code, 2) << log;
    EXPECT_NE(log.find("unable to connect"), std::string::npos) << log;
    EXPECT_NE(log.find("mail is still waiting for 2:5020/9999@fidonet (held)"), std::string::npos)
        << log;
}

// A -P address that does not parse ends the run with 1 before any call,
// also when other mail waits.
TEST(PollAndQuit, ABadPollAddressEndsWithOneBeforeAnyCall)
{
    test_daemon home;
    norvd_test::refusing_port refused;
    std::string conf = caller_config(home, refused.port(), "");
    write_file(home.outbound() + "/" + bso_name(9999) + ".cut", std::string(200, 'P'));
    run_result r = run_program(NORVD_BIN, {"-p", "-P", "2:5020/9999", "-P", "foo", conf},
                               {"-NORVD_RERUN"}, 30);
    const std::string log = read_file(home.dir() + "/caller.log");
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("! "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("`foo' cannot be parsed as a Fido-style address"), std::string::npos)
        << r.err;
    EXPECT_EQ(log.find("call to"), std::string::npos) << log;
    // Not even the good address got its poll.
    EXPECT_FALSE(path_exists(home.outbound() + "/" + bso_name(9999) + ".ilo"));
}

TEST(OneInstance, SecondDaemonOnTheSameConfigurationEndsAndLeavesThePidFile)
{
    test_daemon d;
    ASSERT_TRUE(d.start()) << d.console();
    const std::string pid_text = std::to_string(d.pid()) + "\n";
    ASSERT_EQ(read_file(d.pid_path()), pid_text);

    run_result r = run_program(NORVD_BIN, {d.conf_path()}, {"-NORVD_RERUN"}, 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("norvd already running, pid " + std::to_string(d.pid()) +
                         " (pid file " + d.pid_path() + ")"),
              std::string::npos)
        << r.err;
    // It stopped before it tried the port the first one holds.
    EXPECT_EQ(r.err.find("bind: "), std::string::npos) << r.err;

    EXPECT_EQ(read_file(d.pid_path()), pid_text);
    EXPECT_TRUE(d.running());
    d.rebase();
    ASSERT_TRUE(norvd_test::can_connect(d.port()));
    EXPECT_TRUE(d.wait_for("done (", 1, WAIT_MS));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(path_exists(d.pid_path()));
}

TEST(OneInstance, PidFileOfAnEndedRunIsReplaced)
{
    test_daemon d;
    int64_t gone = os_spawn("/bin/true", {}, {}, "", "", "");
    ASSERT_GT(gone, 0);
    os_wait_process(gone, -1, nullptr);
    write_file(d.pid_path(), std::to_string(gone) + "\n");
    ASSERT_TRUE(d.start()) << d.console();
    EXPECT_EQ(read_file(d.pid_path()), std::to_string(d.pid()) + "\n");
    EXPECT_NE(d.log_text().find("unexpected pid_file: " + d.pid_path() + ": unlinked"),
              std::string::npos);
}

TEST(OneInstance, BindFailureNamesAddressAndPort)
{
    test_daemon first;
    ASSERT_TRUE(first.start()) << first.console();
    // Another configuration (its own pid file) on the port the first holds.
    test_daemon home;
    const std::string& dir = home.dir();
    write_file(dir + "/second.conf",
               "domain fidonet " + home.outbound() + " 2\n"
               "address 2:5020/8@fidonet\n"
               "sysname s\nsysop s\nlocation l\nnodeinfo n\n"
               "inbound " + dir + "/in\n"
               "bindaddr 127.0.0.1\n"
               "iport " + std::to_string(first.port()) + "\n"
               "pid-file " + dir + "/second.pid\n");
    run_result r = run_program(NORVD_BIN, {"-s", dir + "/second.conf"}, {"-NORVD_RERUN"}, 30);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("bind: 127.0.0.1:" + std::to_string(first.port()) + ": "),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(first.running());
}

TEST(Reload, HangUpReadsTheChangedConfigurationAndKeepsRunning)
{
    // A pause far longer than the test: only the reload can start the
    // call to the node added below.
    const std::string base = "rescan-delay 600\n";
    test_daemon d(daemon_setup{base, {}});
    // Mail for 2:5020/3, which the configuration does not know yet.
    write_file(d.outbound() + "/" + bso_name(3) + ".cut", std::string(200, 'P'));
    ASSERT_TRUE(d.start()) << d.console();
    EXPECT_FALSE(d.has("call to 2:5020/3"));

    uint16_t nobody = norvd_test::free_port();
    d.reconfigure(d.port(), base + "node 2:5020/3 127.0.0.1:" + std::to_string(nobody) + "\n");
    ASSERT_TRUE(os_signal_process(d.pid(), 2));
    ASSERT_TRUE(d.wait_for("reload requested! Reloading configuration", 1, WAIT_MS)) << d.log_text();
    EXPECT_TRUE(d.wait_for("call to 2:5020/3@fidonet", 1, WAIT_MS)) << d.log_text();
    EXPECT_TRUE(d.running());
    EXPECT_FALSE(d.has("Interrupted"));
    // The listening socket was opened again with the new configuration.
    d.rebase();
    ASSERT_TRUE(norvd_test::can_connect(d.port()));
    EXPECT_TRUE(d.wait_for("done (", 1, WAIT_MS));

    // A reload that fails keeps the configuration in force and the daemon
    // running.
    write_file(d.conf_path(), read_file(d.conf_path()) + "no-such-keyword\n");
    ASSERT_TRUE(os_signal_process(d.pid(), 2));
    EXPECT_TRUE(d.wait_for("error in configuration, using old config", 1, WAIT_MS));
    EXPECT_TRUE(d.running());
    d.rebase();
    ASSERT_TRUE(norvd_test::can_connect(d.port()));
    EXPECT_TRUE(d.wait_for("done (", 1, WAIT_MS));
    EXPECT_EQ(d.stop(), 0);
}

TEST(ServiceManager, IsToldReadyReloadingAndStopping)
{
    temp_tree tree("notify");
    const std::string name = tree.file("notify.sock");
    notify_listener manager(name);
    test_daemon d(daemon_setup{"", {}, "127.0.0.1", 0, {"NOTIFY_SOCKET=" + name}});
    ASSERT_TRUE(d.start()) << d.console();
    // Ready once it listens: start() has connected to it.
    EXPECT_EQ(manager.receive(), "READY=1");
    EXPECT_TRUE(manager.empty());

    // A reload is announced with its start time, and ready is told again
    // once it was taken up: for a configuration refused too.
    for (bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "refused configuration" : "same configuration");
        if (broken) write_file(d.conf_path(), read_file(d.conf_path()) + "no-such-keyword\n");
        d.rebase();
        ASSERT_TRUE(os_signal_process(d.pid(), 2));
        std::string reloading = manager.receive();
        EXPECT_EQ(reloading.rfind("RELOADING=1\nMONOTONIC_USEC=", 0), 0u) << reloading;
        EXPECT_EQ(manager.receive(), "READY=1");
        ASSERT_TRUE(d.wait_for(broken ? "error in configuration, using old config"
                                      : "reload requested! Reloading configuration",
                               1, WAIT_MS));
        // The listening socket stays (the port and address are the same):
        // nothing more is told.
        EXPECT_TRUE(d.running());
    }

    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(manager.receive(), "STOPPING=1");
    EXPECT_TRUE(manager.empty());
}

// Replaces every occurrence of from in text.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
        text.replace(p, from.size(), to);
    return text;
}

TEST(ExampleConfiguration, ShowsTheStartOnTheConsole)
{
    // The shipped example as it stands, moved to a throw-away tree and a
    // free port.
    test_daemon home;
    const std::string run = home.dir() + "/run";
    for (const char* sub : {"in", "insecure", "temp", "outbound"}) fs::create_directories(run + "/" + sub);
    std::string conf = read_file(std::string(NORVD_SOURCE_DIR) + "/examples/norvd.conf");
    ASSERT_NE(conf.find("\niport 24554\n"), std::string::npos);
    conf = replace_all(conf, "examples/run", run);
    conf = replace_all(conf, "examples/passwords", std::string(NORVD_SOURCE_DIR) + "/examples/passwords");
    uint16_t port = norvd_test::free_port();
    conf = replace_all(conf, "\niport 24554\n", "\niport " + std::to_string(port) + "\n");
    write_file(home.dir() + "/example.conf", conf);

    const std::string err = home.dir() + "/console";
    int64_t pid = os_spawn(NORVD_BIN, {home.dir() + "/example.conf"}, {"-NORVD_RERUN"}, "", err, "");
    ASSERT_GT(pid, 0);
    uint64_t deadline = os_monotonic_ms() + WAIT_MS;
    while (read_file(err).find("servmgr started") == std::string::npos &&
           os_monotonic_ms() < deadline)
        os_sleep_ms(10); // poll interval
    const std::string console = read_file(err);
    os_signal_process(pid, 6);
    int code = -1;
    if (os_wait_process(pid, WAIT_MS, &code) != 1) {
        os_signal_process(pid, 9);
        os_wait_process(pid, -1, nullptr);
    }
    EXPECT_NE(console.find("BEGIN standalone"), std::string::npos) << console;
    EXPECT_NE(console.find("servmgr started"), std::string::npos) << console;
    EXPECT_NE(console.find("clientmgr started"), std::string::npos) << console;
    EXPECT_EQ(code, 0) << read_file(err);
    EXPECT_TRUE(path_exists(run + "/norvd.log"));
}

} // namespace
