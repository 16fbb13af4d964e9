// The program's clock: the current UTC time cross-checked against the
// system's own UTC clock (the C library's time can be off by whole hours when
// its time-zone variable is wrong), and local time by the system's zone rules.
#include "platform/clock.h"

#include "platform/sys.h"

namespace {

// Seconds of a broken-down time read as a zone-less calendar date, the same
// as a local time with daylight saving off.
int64_t calendar_seconds(const struct tm* t) {
    int64_t y = (int64_t)t->tm_year + 1900;
    int64_t m = t->tm_mon;
    y += m / 12;
    m %= 12;
    if (m < 0) { m += 12; --y; }
    // Days from 1970-01-01 of the civil date (year starting in March).
    int64_t mm = m + 1;
    int64_t yy = mm <= 2 ? y - 1 : y;
    int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    int64_t yoe = yy - era * 400;
    int64_t doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + t->tm_mday - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + (int64_t)t->tm_hour * 3600 + (int64_t)t->tm_min * 60 + t->tm_sec;
}

} // namespace

int64_t time_now() {
    struct tm s;
    os_gmtime(os_time(), &s);
    int64_t t = (int64_t)time(nullptr);
    int64_t back = (t - s.tm_sec) % 60;
    if (back < 0) back += 60;
    t -= back;
    for (int i = 0; i < 24; ++i) {
        struct tm g;
        os_gmtime(t, &g);
        if (g.tm_hour == s.tm_hour) break;
        t += tm_order(&g, &s) <= 0 ? 3600 : -3600;
    }
    return t;
}

void time_gmt(int64_t t, struct tm* out) { os_gmtime(t, out); }

void time_local(int64_t t, struct tm* out) { os_system_localtime(t, out); }

int tm_order(const struct tm* a, const struct tm* b) {
    if (a->tm_year != b->tm_year) return a->tm_year < b->tm_year ? -1 : 1;
    if (a->tm_mon != b->tm_mon) return a->tm_mon < b->tm_mon ? -1 : 1;
    if (a->tm_mday != b->tm_mday) return a->tm_mday < b->tm_mday ? -1 : 1;
    if (a->tm_hour != b->tm_hour) return a->tm_hour < b->tm_hour ? -1 : 1;
    return 0;
}

long tz_offset(int64_t t, long tzoff) {
    if (tzoff != -1) return tzoff / 60;
    struct tm g, l;
    time_gmt(t, &g);
    time_local(t, &l);
    return (long)((calendar_seconds(&l) - calendar_seconds(&g)) / 60);
}
