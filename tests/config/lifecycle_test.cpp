// The life cycle of a configuration: start-up switches, directory checks,
// publication and reference counts, reload on change, and the fatal first
// failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/config.h"
#include "platform/fs.h"
#include "platform/sys.h"

using namespace cfg_test;

namespace {

// Tests that replace the configuration in force and watch what happens to the old one. The fixture
// publishes a first configuration before each test, so a failed read returns 0 here and the
// process goes on.
class LifecycleTest : public config_fixture {
protected:
    // Puts extra after the base configuration, so its first line is line base_lines + 1, and a
    // "sysop" in it wins over the one of the base. The same file name is written each time.
    int read_with(const std::string& extra) {
        main_file = dir.write("main.conf", base_config() + dir.expand(extra));
        return config_read(main_file.c_str());
    }

    // Kept for the tests that expect the file's name in a log line or change its time.
    std::string main_file;
};

// The first row holds the switches to set, the second the values the published configuration must
// then have.
struct switch_case {
    int quiet, verbose;
    int percents, conlog, printq, loglevel, debugcfg;
};

TEST_F(LifecycleTest, QuietAndVerboseOverrideTheFile) {
    // The file always asks for percents, printq, conlog 3 and loglevel 5. Quiet alone turns off
    // percents, printq and conlog but leaves loglevel at 5. One verbose sets both levels to 4,
    // even though the file's loglevel is higher; two or more set them to 6, and three also turn on
    // debugcfg. With both switches given, verbose wins: quiet 1 with verbose 2 gives the same
    // values as verbose 2 alone.
    const switch_case cases[] = {
        {0, 0, 1, 3, 1, 5, 0},
        {1, 0, 0, 0, 0, 5, 0},
        {0, 1, 1, 4, 1, 4, 0},
        {1, 1, 1, 4, 1, 4, 0},
        {0, 2, 1, 6, 1, 6, 0},
        {1, 2, 1, 6, 1, 6, 0},
        {0, 3, 1, 6, 1, 6, 1},
    };
    for (const switch_case& s : cases) {
        SCOPED_TRACE(testing::Message() << "quiet " << s.quiet << " verbose " << s.verbose);
        opt_quiet = s.quiet;
        opt_verbose = s.verbose;
        // Three verbose switches print the dump during the read, and the text is needed below to
        // tell whether it came.
        testing::internal::CaptureStdout();
        int ok = read_with("percents\nprintq\nconlog 3\nloglevel 5\n");
        std::string out = testing::internal::GetCapturedStdout();
        // Checked only after the capture has ended, so a failed read does not leave standard
        // output redirected.
        ASSERT_EQ(ok, 1);
        const config* c = config_current();
        EXPECT_EQ(c->percents, s.percents);
        EXPECT_EQ(c->conlog, s.conlog);
        EXPECT_EQ(c->printq, s.printq);
        EXPECT_EQ(c->loglevel, s.loglevel);
        EXPECT_EQ(c->debugcfg, s.debugcfg);
        // Three -v dump the configuration before it is published.
        EXPECT_EQ(out.rfind("passwords ", 0) == 0, s.debugcfg == 1) << out.substr(0, 200);
    }
}

// A directory on another device than the test directory, or "".
std::string other_device_dir(const std::string& here) {
    os_stat_info h, o;
    if (!os_stat(here.c_str(), &h)) return "";
    // Takes the first of these that exists, is a directory and has another device number than
    // here. Systems without them give "", and the caller then skips its test.
    for (const char* d : {"/proc", "/sys", "/dev/shm", "/dev", "/run"})
        if (os_stat(d, &o) && o.is_dir && o.dev != h.dev) return d;
    return "";
}

TEST_F(LifecycleTest, InboundsMustShareTheDeviceOfTempInbound) {
    dir.mkdir("tmp");
    std::string other = other_device_dir(dir.path());
    if (other.empty()) GTEST_SKIP() << "no second device to compare with";
    // Each case moves one kind of directory to the other device while temp-inbound stays in the
    // test directory.
    struct {
        std::string extra, message;
    } cases[] = {
        {"inbound " + other + "\n", "Inbound and temp-inbound must be in the same partition"},
        {"inbound-nonsecure " + other + "\n",
         "Unsecure-inbound and temp-inbound must be in the same partition"},
        {"node 2:5020/2 - - c - " + other + "\n",
         "Inbox and temp-inbound must be in the same partition (link 2:5020/2@fidonet)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Drops the lines of the case before, so that a match below can only come from this read.
        cap.clear();
        EXPECT_EQ(read_with("temp-inbound @T@/tmp\n" + c.extra), 0);
        EXPECT_TRUE(cap.has_run({
            {1, main_file + ": line " + std::to_string(base_lines + 2) + ": error in configuration files"},
            {1, c.message},
        })) << ::testing::PrintToString(cap.lines());
    }
    // Without temp-inbound nothing is compared.
    EXPECT_EQ(read_with("inbound " + other + "\n"), 1);
    // An inbox on the same device as temp-inbound is accepted, so the check is about the device
    // and not about having an inbox at all.
    EXPECT_EQ(read_with("temp-inbound @T@/tmp\nnode 2:5020/2 - - c - @T@/in\n"), 1);
}

TEST_F(LifecycleTest, HeldReferenceKeepsTheOldConfigurationUntilReleased) {
    ASSERT_EQ(read_with("sysop Old\n"), 1);
    config* old = config_acquire();
    ASSERT_EQ(old, config_current());
    // One reference belongs to the configuration being current, the other to this test.
    EXPECT_EQ(old->refcount, 2);

    cap.clear();
    ASSERT_EQ(read_with("sysop New\n"), 1);
    config* now = config_current();
    // The old record is still held here, so its address can't have been reused and comparing the
    // pointers is meaningful.
    EXPECT_NE(now, old);
    EXPECT_STREQ(now->sysop, "New");
    // The session that still holds the old record keeps reading it.
    EXPECT_EQ(old->refcount, 1);
    EXPECT_STREQ(old->sysop, "Old");
    EXPECT_FALSE(cap.has(4, "previous config is no longer in use, unloading"));

    // This is the last reference; old must not be read after this line.
    config_release(old);
    EXPECT_TRUE(cap.has(4, "previous config is no longer in use, unloading"));

    // A record nobody else holds goes as soon as it is replaced.
    cap.clear();
    // The record behind now had only the reference of being current, so this read ends it and now
    // must not be used any more.
    ASSERT_EQ(read_with("sysop Newer\n"), 1);
    EXPECT_TRUE(cap.has(4, "previous config is no longer in use, unloading"));
}

TEST_F(LifecycleTest, AcquireAndReleaseCountReferences) {
    ASSERT_EQ(read_with(""), 1);
    cap.clear();
    config* a = config_acquire();
    config* b = config_acquire();
    EXPECT_EQ(a, b);
    // Both calls give the same record: one reference for being current and one for each acquire.
    EXPECT_EQ(a->refcount, 3);
    config_release(b);
    config_release(a);
    // Back to the one reference of the current configuration, so nothing was unloaded.
    EXPECT_EQ(config_current()->refcount, 1);
    EXPECT_FALSE(cap.has(4, "previous config is no longer in use, unloading"));
}

TEST_F(LifecycleTest, ReloadFollowsTheFilesOfTheConfiguration) {
    std::string inc = dir.write("inc.conf", "sysop First\n");
    std::string unrelated = dir.write("unrelated.conf", "sysop Never\n");
    ASSERT_EQ(read_with("include @T@/inc.conf\n"), 1);
    config* first = config_current();
    // File times are set by hand from this one moment, each step with another value. A change is
    // thus visible without waiting for the clock to move on.
    int64_t t = os_time();

    // Without -C nothing is looked at.
    ASSERT_TRUE(os_set_file_time(inc.c_str(), t - 500));
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_EQ(config_current(), first);

    opt_reload_config = 1;
    EXPECT_EQ(config_check_reload(), 0);  // records the times
    // This file exists beside the others but is not included, so its new time must not cause a
    // reload.
    ASSERT_TRUE(os_set_file_time(unrelated.c_str(), t - 400));
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_EQ(config_current(), first);

    dir.write("inc.conf", "sysop Second\n");
    // Must differ from the t - 500 recorded by the first check, since the file's time is what
    // tells that it changed.
    ASSERT_TRUE(os_set_file_time(inc.c_str(), t - 300));
    cap.clear();
    EXPECT_EQ(config_check_reload(), 1);
    EXPECT_TRUE(cap.has(2, inc + " changed! Reloading configuration..."));
    config* second = config_current();
    EXPECT_NE(second, first);
    EXPECT_STREQ(second->sysop, "Second");
    EXPECT_EQ(config_check_reload(), 0);  // the new record records its times

    // A reload that fails keeps the configuration and is not retried until
    // a file changes again.
    dir.write("inc.conf", "frobnicate\n");
    ASSERT_TRUE(os_set_file_time(inc.c_str(), t - 200));
    cap.clear();
    // A failed reload returns 0 just as an unchanged file does; only the log lines below tell the
    // two apart.
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_TRUE(cap.has(2, inc + " changed! Reloading configuration..."));
    EXPECT_TRUE(cap.has(1, "error in configuration, using old config"));
    EXPECT_EQ(config_current(), second);
    cap.clear();
    // The time of the broken file was recorded with the failed attempt, so this check neither
    // reads it again nor logs anything.
    EXPECT_EQ(config_check_reload(), 0);
    EXPECT_TRUE(cap.lines().empty()) << ::testing::PrintToString(cap.lines());

    // The main file counts too.
    dir.write("inc.conf", "sysop Third\n");
    ASSERT_TRUE(os_set_file_time(main_file.c_str(), t - 100));
    EXPECT_EQ(config_check_reload(), 1);
    EXPECT_STREQ(config_current()->sysop, "Third");
}

// The directory of a death test's child, which ends through exit().
std::string& child_dir() {
    // A static is reachable from the exit handler, which can't capture anything. It is first used
    // before the handler is registered, so it is destroyed only after the handler has run.
    static std::string d;
    return d;
}

TEST(ConfigFirstRead, FailureWithoutAnOldConfigurationIsFatal) {
    // In this style the child runs the test binary anew instead of going on from a fork of the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This test uses no fixture: the fixture would publish a configuration first, and the failed
    // read would then return instead of ending the process.
    EXPECT_EXIT(
        {
            temp_dir* dir = new temp_dir;
            child_dir() = dir->path();
            std::atexit([] { std::filesystem::remove_all(child_dir()); });
            config_read(dir->write("bad.conf", "frobnicate\n").c_str());
        },
        testing::ExitedWithCode(1), "frobnicate: unknown keyword(.|\n)*error in configuration, aborting");
}

// While the process exits, the last release frees the contents silently
// and leaves the record in place for threads still looking at it.
TEST(ConfigExit, ReleaseDuringExitKeepsTheRecordAndLogsNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 2 when the first read fails, 3 when the second
    // does, 4 when a check on the released record fails, and 0 when all is well. The inner block
    // ends before exit is called, because exit does not run the destructors of local objects and
    // the directory would stay behind.
    EXPECT_EXIT(
        {
            int code = 2;
            {
                temp_dir dir;
                make_base_dirs(dir);
                std::string f = dir.write("a.conf", base_config());
                log_capture cap;
                if (config_read(f.c_str()) == 1) {
                    // Keeps the first record alive through the second read, so that the release
                    // below is the one that drops its last reference.
                    config* held = config_acquire();
                    code = 3;
                    if (config_read(f.c_str()) == 1) {
                        // Must come before the release, which would otherwise log the unloading as
                        // in the tests above.
                        config_set_exiting();
                        config_release(held);
                        bool logged = cap.has(4, "previous config is no longer in use, unloading");
                        // The record is still there, emptied.
                        code = !logged && held->refcount == 0 && held->addr.empty() ? 0 : 4;
                    }
                }
            }
            exit(code);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
