// The shell runner (exit codes, environment, clean children) and detached
// starts (own session, no zombie, streams).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "support/temp_tree.h"

namespace {

// Keeps two results apart: whether the shell could be run at all, which is checked here, and the
// exit code of the command, which is returned. The code starts at -1, so a runner that never fills
// it in does not look like success.
int run(const std::string& cmd)
{
    int code = -1;
    EXPECT_EQ(os_run_shell(cmd.c_str(), &code), OS_RUN_OK) << cmd;
    return code;
}

TEST(RunShell, ExitCodes)
{
    // The shell itself reports 127 for a command it cannot find. A shell ended by a signal is
    // reported as 128 plus the signal number, so KILL, signal 9, gives 137; $$ is the shell's own
    // pid.
    struct {
        const char* cmd;
        int code;
    } cases[] = {
        {"true", 0},
        {"exit 3", 3},
        {"false || exit 250", 250},
        {"no-such-program-anywhere 2>/dev/null", 127},
        {"kill -KILL $$", 128 + 9},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.cmd), c.code) << c.cmd;
}

TEST(RunShell, InheritsEnvironmentAndDirectory)
{
    os_setenv("NORVD_PLAT_RUN", "it's here");
    // The single quote in the value would break if the runner passed variables on as quoted shell
    // text.
    EXPECT_EQ(run("test \"$NORVD_PLAT_RUN\" = \"it's here\""), 0);
    temp_tree t;
    char cwd[4096];
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the temporary tree goes away and other tests run.
    ASSERT_EQ(os_getcwd(cwd, sizeof cwd), 1);
    ASSERT_EQ(os_chdir(t.path.string().c_str()), 1);
    // pwd -P prints the path with symbolic links resolved, so the expected path is made canonical
    // too; otherwise a linked temporary directory would fail the comparison.
    EXPECT_EQ(run("test \"$(pwd -P)\" = \"" +
                  std::filesystem::canonical(t.path).string() + "\""), 0);
    os_chdir(cwd);
}

TEST(RunShell, ChildGetsNoOpenFilesOfOurs)
{
    temp_tree t;
    // Opened the plain C way, without close-on-exec: the runner must still
    // keep it from the child.
    std::FILE* f = std::fopen(t.file("held").c_str(), "w");
    ASSERT_NE(f, nullptr);
    int fd = fileno(f);
    EXPECT_EQ(run("test -e /proc/self/fd/" + std::to_string(fd)), 1);
    // Also proves that the probe works: if /proc/self/fd could not be read in the child, the check
    // above would pass for the wrong reason.
    EXPECT_EQ(run("test -e /proc/self/fd/2"), 0); // standard streams stay
    std::fclose(f);
}

// Process fields from /proc: state (3rd) and session (6th).
bool proc_stat(int pid, char* state, long* ppid, long* sid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return false;
    // The second field is the program name in parentheses, and it may itself contain spaces or a
    // closing parenthesis. Only the last one in the line surely ends it, as in "12 (a) b) S 1".
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    // Skips the parenthesis and the space after it, so that the state letter is read first.
    std::istringstream rest(line.substr(close + 2));
    long pgrp;
    rest >> *state >> *ppid >> pgrp >> *sid;
    return bool(rest);
}

// Looks through the numeric names in /proc for processes whose parent is this one and whose state
// is Z, meaning ended but not yet waited for. A process that disappears during the scan makes
// proc_stat return false and is passed over.
int zombie_children()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char state;
        long ppid, sid;
        if (proc_stat(std::stoi(name), &state, &ppid, &sid) && ppid == os_getpid() &&
            state == 'Z')
            n++;
    }
    return n;
}

// Takes the text as complete once it ends with a newline, and gives an empty string if that does
// not happen within 10 seconds.
std::string wait_for_file(const std::string& path)
{
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (os_monotonic_ms() < deadline) {
        std::string s = read_text(path);
        if (!s.empty() && s.back() == '\n')
            return s;
        os_sleep_ms(5);
    }
    return "";
}

TEST(StartDetached, OwnSessionNotOurChildNoZombie)
{
    temp_tree t;
    std::string out = t.file("out");
    // The output is written under this name and then moved to its final one. A rename within a
    // directory happens in one step, so the waiting test never sees a half-written file.
    std::string part = t.file("out.part");
    // Writes its pid and where its streams go, then waits to be inspected.
    std::string cmd = "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); "
                      "printf '%s\\n' $$ \"$i\" \"$o\" > '" + part + "'; mv '" + part + "' '" + out +
                      "'; exec sleep 30";
    // The command ends with exec, so sleep takes over the shell's pid and the number in the file
    // stays right for the checks and for the kill at the end.
    ASSERT_EQ(os_start_detached(cmd.c_str(), 0, "title"), 1);
    std::string text = wait_for_file(out);
    ASSERT_FALSE(text.empty());
    std::istringstream lines(text);
    int pid = 0;
    std::string in_target, out_target;
    lines >> pid >> in_target >> out_target;
    char state;
    long ppid = 0, sid = 0, our_ppid, our_sid = 0;
    ASSERT_TRUE(proc_stat(pid, &state, &ppid, &sid));
    // Only our_sid is wanted here; the state and parent are filled in because proc_stat reports
    // them together.
    ASSERT_TRUE(proc_stat(os_getpid(), &state, &our_ppid, &our_sid));
    EXPECT_NE(sid, our_sid);
    EXPECT_NE(ppid, os_getpid()); // handed to init: nobody of ours must wait for it
    EXPECT_EQ(in_target, "/dev/null");
    EXPECT_EQ(out_target, std::filesystem::read_symlink("/proc/self/fd/1").string()); // ours
    // Covers any helper process used for the start as well: it must have been waited for by now.
    EXPECT_EQ(zombie_children(), 0);
    // Ends the sleeping program now, so it does not outlive the test by up to 30 seconds.
    EXPECT_EQ(run("kill " + std::to_string(pid)), 0);
}

TEST(StartDetached, HiddenSendsOutputNowhere)
{
    temp_tree t;
    std::string out = t.file("out");
    std::string part = t.file("out.part");
    std::string cmd = "o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
                      "printf '%s\\n' \"$o\" \"$e\" > '" + part + "'; mv '" + part + "' '" + out + "'";
    ASSERT_EQ(os_start_detached(cmd.c_str(), 1, nullptr), 1);
    std::string text = wait_for_file(out);
    // The first line is standard output and the second is the error stream. A time-out gives an
    // empty text and fails here as well.
    EXPECT_EQ(text, "/dev/null\n/dev/null\n");
    EXPECT_EQ(zombie_children(), 0);
}

} // namespace
