// The corrected clock, local time by the system's rules and the UTC offset.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/sys.h"
#include "platform/clock.h"

namespace {

// Sets TZ for one test and puts the old value back.
struct tz_override {
    std::string old;
    bool had;
    // The old value is copied into a string before TZ is overwritten, because a pointer into the
    // environment need not survive the change. The null check guards that copy, as a std::string
    // cannot be built from a null pointer.
    explicit tz_override(const char* tz) {
        const char* o = os_getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        os_setenv("TZ", tz);
        // The C library works from the zone it last parsed, so a change of TZ only counts once
        // tzset has run; the destructor repeats the pair for the same reason.
        os_tzset();
    }
    ~tz_override() {
        os_setenv("TZ", had ? old.c_str() : "");
        os_tzset();
    }
};

// The year is given in full but the month counts from 0, as in struct tm: make_tm(2025, 11, 21,
// ...) is 21 December 2025 and stores tm_year 125. Nothing is normalised, and the weekday, day of
// the year and DST flag stay 0.
struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

TEST(Clock, TimeNowIsSystemUtcWithWrongTimeZone) {
    const char* zones[] = {"EST3", "XYZ-3", "UTC0"};
    for (const char* z : zones) {
        tz_override tz(z);
        // Readings on both sides of the call give a range, so a second that ticks over in between
        // does not fail the test.
        int64_t before = os_time();
        int64_t now = time_now();
        int64_t after = os_time();
        EXPECT_GE(now, before) << z;
        EXPECT_LE(now, after) << z;
    }
}

TEST(Clock, LocalTimeIgnoresTimeZoneVariable) {
    int64_t t = 1766318607; // 2025-12-21 12:03:27 UTC
    struct tm plain, shifted;
    time_local(t, &plain);
    {
        tz_override tz("XYZ-3");
        time_local(t, &shifted);
    }
    EXPECT_EQ(plain.tm_hour, shifted.tm_hour);
    EXPECT_EQ(plain.tm_min, shifted.tm_min);
    EXPECT_EQ(plain.tm_mday, shifted.tm_mday);
}

TEST(Clock, TimeGmt) {
    struct tm g;
    time_gmt(1766318607, &g);
    EXPECT_EQ(g.tm_year, 125);
    EXPECT_EQ(g.tm_mon, 11);
    EXPECT_EQ(g.tm_mday, 21);
    EXPECT_EQ(g.tm_hour, 12);
    EXPECT_EQ(g.tm_min, 3);
    EXPECT_EQ(g.tm_sec, 27);
}

TEST(Clock, TmOrderIgnoresMinutesAndSeconds) {
    struct {
        struct tm a, b;
        int sign;
    } cases[] = {
        {make_tm(2025, 11, 21, 14, 0, 0), make_tm(2025, 11, 21, 14, 59, 59), 0},
        {make_tm(2025, 11, 21, 13, 59, 0), make_tm(2025, 11, 21, 14, 0, 0), -1},
        {make_tm(2025, 11, 22, 0, 0, 0), make_tm(2025, 11, 21, 23, 0, 0), 1},
        {make_tm(2024, 11, 31, 23, 0, 0), make_tm(2025, 0, 1, 0, 0, 0), -1},
        {make_tm(2025, 1, 1, 0, 0, 0), make_tm(2025, 0, 31, 23, 0, 0), 1},
    };
    for (auto& c : cases) {
        int r = tm_order(&c.a, &c.b);
        // Just the sign is compared, so tm_order may return a number of any size. 13:59 against
        // 14:00 gives -1 because the hours differ, while 14:00:00 against 14:59:59 gives 0.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        int back = tm_order(&c.b, &c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
    }
}

TEST(Clock, TzOffset) {
    // The configured offset goes in as seconds and comes back as minutes: 10800 / 60 = 180. Zero
    // is a real offset here, unlike the -1 used below.
    EXPECT_EQ(tz_offset(0, 10800), 180);
    EXPECT_EQ(tz_offset(0, -3600), -60);
    EXPECT_EQ(tz_offset(0, 0), 0);
    // Without a configured offset: UTC shifted by the offset reads as the
    // system's local wall clock, in winter and in summer.
    const int64_t times[] = {1766318607, 1750507407};
    for (int64_t t : times) {
        long off = tz_offset(t, -1);
        struct tm local, shifted;
        time_local(t, &local);
        // The offset is in minutes and time_gmt takes seconds, hence the factor 60. With an offset
        // of 60, 12:03:27 UTC has to read as 13:03:27. The day is compared too, for offsets that
        // carry the time past midnight.
        time_gmt(t + off * 60, &shifted);
        EXPECT_EQ(shifted.tm_hour, local.tm_hour) << t;
        EXPECT_EQ(shifted.tm_min, local.tm_min) << t;
        EXPECT_EQ(shifted.tm_mday, local.tm_mday) << t;
    }
}

} // namespace
