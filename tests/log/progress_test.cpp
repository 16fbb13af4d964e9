// When a transfer's progress line is due and what it says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/progress.h"

namespace {

// Off a terminal a 20 MB file gives one line per tenth, however finely the
// blocks come: ten lines, not one per block.
TEST(Progress, PlainLinesOncePerTenth) {
    const int64_t total = 20 * 1024 * 1024;
    log_progress p;
    log_progress_start(&p, 0, total, 1000);
    int lines = 0;
    for (int64_t done = 4096; done <= total; done += 4096)
        if (log_progress_due(&p, false, 1000 + done / 4096, done, total)) ++lines;
    EXPECT_EQ(lines, 10);
}

TEST(Progress, PlainLinesOfAResumedFileAndAnEmptyOne) {
    log_progress p;
    log_progress_start(&p, 550, 1000, 0);
    // Resumed at 55 %: the first line comes at 60 %, then 70 ... 100.
    std::vector<int64_t> shown;
    for (int64_t done = 560; done <= 1000; done += 10)
        if (log_progress_due(&p, false, 1, done, 1000)) shown.push_back(done);
    EXPECT_EQ(shown, (std::vector<int64_t>{600, 700, 800, 900, 1000}));
    log_progress e;
    log_progress_start(&e, 0, 0, 0);
    EXPECT_FALSE(log_progress_due(&e, false, 5, 0, 0));
}

// On a terminal at most four lines a second, and the completed file always.
TEST(Progress, TerminalAtMostFourTimesASecond) {
    log_progress p;
    log_progress_start(&p, 0, 1000000, 10000);
    int lines = 0;
    for (uint64_t ms = 10001; ms <= 12000; ++ms)
        if (log_progress_due(&p, true, ms, (int64_t)(ms - 10000), 1000000)) ++lines;
    EXPECT_EQ(lines, 8);
    EXPECT_TRUE(log_progress_due(&p, true, 12001, 1000000, 1000000));
    EXPECT_FALSE(log_progress_due(&p, true, 12002, 999999, 1000000));
}

TEST(Progress, TextShowsBytesRateAndTimeLeft) {
    log_progress p;
    log_progress_start(&p, 1000, 10000, 0);
    // 4000 bytes of this transfer in 2 s: 2000 CPS, 5000 bytes left: 3 s.
    EXPECT_EQ(log_progress_text(&p, "rcvd", "a.zip", 5000, 10000, 2000),
              "rcvd a.zip: 5000/10000 bytes (50%), 2000 CPS, 0:00:03 left");
    // No time has passed yet: no rate, no estimate.
    EXPECT_EQ(log_progress_text(&p, "sent", "b", 1000, 10000, 0),
              "sent b: 1000/10000 bytes (10%), 0 CPS, ? left");
    log_progress slow;
    log_progress_start(&slow, 0, 7201, 0);
    EXPECT_EQ(log_progress_text(&slow, "rcvd", "big", 1, 3600 * 2 + 1, 1000),
              "rcvd big: 1/7201 bytes (0%), 1 CPS, 2:00:00 left");
}

} // namespace

namespace {

// The rate of a "rcvd:"/"sent:" line: the bytes of this transfer over the
// milliseconds it took, so neither a small file nor a resumed one shows
// its size as the rate.
TEST(Progress, FinalRateFromMilliseconds) {
    struct {
        int64_t offset, size;
        uint64_t start_ms, end_ms;
        double rate;
    } cases[] = {
        {0, 222, 5000, 5003, 74000.0},                     // 222 bytes in 3 ms
        {0, 222, 5000, 5000, 222000.0},                    // under a millisecond: 1 ms
        {209714176, 209715200, 5000, 5010, 102400.0},      // 1 KiB of a resumed 200 MiB file in 10 ms
        {0, 3000000, 5000, 8000, 1000000.0},               // 3 MB in 3 s
        {500, 500, 5000, 5100, 0.0},                       // nothing moved: complete already
    };
    for (const auto& c : cases) {
        log_progress p;
        log_progress_start(&p, c.offset, c.size, c.start_ms);
        EXPECT_DOUBLE_EQ(log_progress_final_rate(&p, c.end_ms, c.size), c.rate) << c.size;
    }
    log_progress never;
    EXPECT_DOUBLE_EQ(log_progress_final_rate(&never, 9000, 100), 0.0);
}

} // namespace
