// Console signals arrive on the signal thread as the handler's codes, and
// programs started afterwards do not inherit the blocked mask.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

std::atomic<int> g_count{0};
std::atomic<unsigned long> g_codes[8];
std::atomic<uint32_t> g_thread{0};

void on_signal(unsigned long code)
{
    int n = g_count.load();
    if (n < 8)
        g_codes[n] = code;
    g_thread = os_thread_id();
    g_count = n + 1;
}

TEST(Signals, DeliveredAsConsoleCodesOnTheirOwnThread)
{
    ASSERT_EQ(os_signals_install(on_signal), 1);
    struct {
        const char* name;
        unsigned long code;
    } cases[] = {{"INT", 0}, {"QUIT", 1}, {"HUP", OS_SIGNAL_RELOAD}, {"TERM", 6}};
    int n = 0;
    for (const auto& c : cases) {
        int rc = -1;
        std::string cmd = std::string("kill -") + c.name + " " + std::to_string(os_getpid());
        ASSERT_EQ(os_run_shell(cmd.c_str(), &rc), OS_RUN_OK);
        ASSERT_EQ(rc, 0);
        n++;
        uint64_t deadline = os_monotonic_ms() + 10000;
        while (g_count.load() < n && os_monotonic_ms() < deadline)
            os_sleep_ms(1);
        ASSERT_EQ(g_count.load(), n) << c.name;
        EXPECT_EQ(g_codes[n - 1].load(), c.code) << c.name;
        EXPECT_NE(g_thread.load(), os_thread_id());
    }
    // A started program gets an empty signal mask and SIGPIPE (bit 13 of
    // the ignore mask) back to its default.
    int rc = -1;
    ASSERT_EQ(os_run_shell("blk=$(awk '/^SigBlk/{print $2}' /proc/$$/status); "
                           "ign=$(awk '/^SigIgn/{print $2}' /proc/$$/status); "
                           "test $((0x$blk)) -eq 0 && test $((0x$ign & 0x1000)) -eq 0",
                           &rc),
              OS_RUN_OK);
    EXPECT_EQ(rc, 0);
}

} // namespace
