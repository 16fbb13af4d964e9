// Memory helpers: fill pattern, copies, and the fatal end on exhaustion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "util/mem.h"

namespace {

TEST(Mem, AllocFillsAndReallocKeeps) {
    unsigned char* p = (unsigned char*)mem_alloc(64);
    // New memory must carry the fill byte throughout. The assertion stops at the first wrong byte
    // instead of reporting up to 64.
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0xEE) << i;
    // The 5 includes the terminating null, which the string comparison after the reallocation
    // relies on.
    memcpy(p, "keep", 5);
    p = (unsigned char*)mem_realloc(p, 100000);
    EXPECT_STREQ((char*)p, "keep");
    mem_free(p);
    // Freeing null has to be harmless.
    mem_free(nullptr);
    char* s = mem_strdup("text");
    EXPECT_STREQ(s, "text");
    mem_free(s);
}

// The sanitizers answer impossible sizes with their own report.
#if !defined(__SANITIZE_ADDRESS__)
volatile size_t impossible = SIZE_MAX / 2;

TEST(MemDeathTest, ExhaustionIsFatal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The block runs in a child process, so the log settings applied there do not reach the other
    // tests. The pattern ends in a newline and "$", so the message must be the last thing written
    // before exit code 1.
    EXPECT_EXIT(
        {
            log_apply(1, 1, "", {});
            mem_alloc(impossible);
        },
        ::testing::ExitedWithCode(1),
        "! [0-9:]{5} \\[[0-9]+\\] Not enough memory \\(failed to allocate [0-9]+ byte\\(s\\)\\)\n$");
    EXPECT_EXIT(
        {
            log_apply(1, 1, "", {});
            void* p = mem_alloc(8);
            mem_realloc(p, impossible);
        },
        ::testing::ExitedWithCode(1),
        "Not enough memory \\(failed to realloc 0x[0-9a-f]+ to [0-9]+ byte\\(s\\)\\)\n$");
    // Plain new must end the same way once the handler is installed. If the allocation did return,
    // exit(0) would give the wrong code and fail the test.
    EXPECT_EXIT(
        {
            log_apply(1, 1, "", {});
            mem_install_new_handler();
            char* p = new char[impossible];
            Log(1, "allocated %p", (void*)p); // keeps the allocation from being elided
            exit(0);
        },
        ::testing::ExitedWithCode(1), "Not enough memory \\(failed to allocate");
}
#endif

} // namespace
