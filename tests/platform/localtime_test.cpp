// Local time by the system's zone file: independent of TZ, and in step with
// the C library's reading of the same zone files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/sys.h"
#include "platform/tzfile.h"

namespace {

void expect_same(const struct tm& a, const struct tm& b, int64_t t, const char* what)
{
    EXPECT_EQ(a.tm_year, b.tm_year) << what << " t=" << t;
    EXPECT_EQ(a.tm_mon, b.tm_mon) << what << " t=" << t;
    EXPECT_EQ(a.tm_mday, b.tm_mday) << what << " t=" << t;
    EXPECT_EQ(a.tm_hour, b.tm_hour) << what << " t=" << t;
    EXPECT_EQ(a.tm_min, b.tm_min) << what << " t=" << t;
    EXPECT_EQ(a.tm_sec, b.tm_sec) << what << " t=" << t;
    EXPECT_EQ(a.tm_wday, b.tm_wday) << what << " t=" << t;
    EXPECT_EQ(a.tm_yday, b.tm_yday) << what << " t=" << t;
    EXPECT_EQ(a.tm_isdst, b.tm_isdst) << what << " t=" << t;
    EXPECT_EQ(a.tm_gmtoff, b.tm_gmtoff) << what << " t=" << t;
}

// Library local time under a given TZ value (nullptr: unset).
struct tm libc_local(const char* tz, int64_t t)
{
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    os_tzset();
    time_t tt = static_cast<time_t>(t);
    struct tm out = *std::localtime(&tt);
    return out;
}

const int64_t samples[] = {0, 86399, 951782400, 1111111111, 1300000000, 1600000000,
                           1700000000, 2000000000, 2147483647, 2147483648LL, 4102444800LL};

TEST(SystemLocaltime, IgnoresTheTzVariable)
{
    struct tm sys;
    os_system_localtime(1700000000, &sys);
    // A zone three hours away from the system's own offset.
    long off_h = sys.tm_gmtoff / 3600 + 3;
    std::string shifted = "XYZ" + std::to_string(-off_h); // POSIX counts west
    for (int64_t t : samples) {
        struct tm unset_view = libc_local(nullptr, t);
        struct tm shifted_view = libc_local(shifted.c_str(), t);
        struct tm ours;
        os_system_localtime(t, &ours);
        expect_same(ours, unset_view, t, "system zone");
        // TZ really was in force for the library...
        EXPECT_NE(shifted_view.tm_gmtoff, ours.tm_gmtoff) << t;
        // ...and still does not move ours.
        struct tm again;
        os_system_localtime(t, &again);
        expect_same(again, ours, t, "with TZ set");
    }
    unsetenv("TZ");
    os_tzset();
}

// For zone files with daylight saving, both hemispheres, half-hour offsets
// and rules that only the footer text carries: every sample, including one
// second either side of each transition the library reports, agrees.
TEST(ZoneFile, AgreesWithTheLibraryForRealZones)
{
    const char* zones[] = {"Europe/Berlin", "America/New_York", "Australia/Sydney",
                           "Australia/Lord_Howe", "Asia/Kolkata", "America/Sao_Paulo",
                           "Africa/Casablanca", "Etc/UTC", "Pacific/Chatham"};
    int checked = 0;
    for (const char* zone : zones) {
        std::string path = std::string("/usr/share/zoneinfo/") + zone;
        tz_rules* z = tz_rules_load(path.c_str());
        if (!z)
            continue;
        checked++;
        std::string tz = ":" + path;
        long prev_off = 0;
        for (int64_t t = -2000000000LL; t < 4200000000LL; t += 86400 * 7 + 3607) {
            struct tm lib = libc_local(tz.c_str(), t);
            if (t != -2000000000LL && lib.tm_gmtoff != prev_off) {
                // Find the transition between t - step and t exactly.
                int64_t lo = t - (86400 * 7 + 3607), hi = t;
                while (hi - lo > 1) {
                    int64_t mid = lo + (hi - lo) / 2;
                    if (libc_local(tz.c_str(), mid).tm_gmtoff == prev_off)
                        lo = mid;
                    else
                        hi = mid;
                }
                for (int64_t u : {lo, hi}) {
                    struct tm ours;
                    tz_rules_localtime(z, u, &ours);
                    expect_same(ours, libc_local(tz.c_str(), u), u, zone);
                }
            }
            prev_off = lib.tm_gmtoff;
            struct tm ours;
            tz_rules_localtime(z, t, &ours);
            expect_same(ours, lib, t, zone);
            EXPECT_STREQ(ours.tm_zone, lib.tm_zone) << zone << " t=" << t;
            if (::testing::Test::HasFailure())
                break;
        }
        tz_rules_free(z);
    }
    unsetenv("TZ");
    os_tzset();
    if (!checked)
        GTEST_SKIP() << "no zone files installed";
}

TEST(ZoneFile, RejectsWhatIsNotAZoneFile)
{
    const unsigned char junk[] = "TZif2 but far too short";
    EXPECT_EQ(tz_rules_parse(junk, sizeof junk), nullptr);
    EXPECT_EQ(tz_rules_parse(junk, 0), nullptr);
    EXPECT_EQ(tz_rules_load("/no/such/zone/file"), nullptr);
    // Without rules the time is UTC.
    struct tm tm;
    tz_rules_localtime(nullptr, 1700000000, &tm);
    EXPECT_EQ(tm.tm_gmtoff, 0);
    EXPECT_EQ(tm.tm_hour, 22);
}

} // namespace
