// Direct program starts: arguments, environment changes, redirected
// output, working directory, exit codes, console signals and waits with a
// limit.
#include <gtest/gtest.h>

#include <string>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/temp_tree.h"

namespace {

TEST(Spawn, ArgumentsEnvironmentOutputAndDirectory)
{
    temp_tree d;
    ASSERT_EQ(os_setenv("NORV_SPAWN_GONE", "still here"), 1);
    int64_t pid = os_spawn("/bin/sh",
                           {"-c", "echo \"$1|$NORV_SPAWN_NEW|${NORV_SPAWN_GONE-unset}|$(pwd)\"; "
                                  "echo oops >&2; exit 3",
                            "sh", "a b"},
                           {"NORV_SPAWN_NEW=new", "-NORV_SPAWN_GONE"}, d.file("out"), d.file("err"),
                           d.path.string());
    ASSERT_GT(pid, 0);
    int code = -1;
    ASSERT_EQ(os_wait_process(pid, 10000, &code), 1);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(read_text(d.file("out")), "a b|new|unset|" + d.path.string() + "\n");
    EXPECT_EQ(read_text(d.file("err")), "oops\n");
}

TEST(Spawn, MissingProgramFails)
{
    EXPECT_EQ(os_spawn("/nonexistent/program", {}, {}, "", "", ""), -1);
}

struct signal_case {
    int code;
    int exit_code;  // 128 + the signal that ends a shell without a trap
};

TEST(Spawn, ConsoleCodesAndWaitLimit)
{
    const signal_case cases[] = {{0, 128 + 2}, {2, 128 + 1}, {6, 128 + 15}, {9, 128 + 9}};
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.code);
        int64_t pid = os_spawn("/bin/sleep", {"30"}, {}, "", "", "");
        ASSERT_GT(pid, 0);
        int code = -1;
        EXPECT_EQ(os_wait_process(pid, 50, &code), 0);  // still running
        ASSERT_EQ(os_signal_process(pid, c.code), 1);
        ASSERT_EQ(os_wait_process(pid, 10000, &code), 1);
        EXPECT_EQ(code, c.exit_code);
    }
    EXPECT_EQ(os_signal_process(1, 77), 0);  // not a console code
}

} // namespace
