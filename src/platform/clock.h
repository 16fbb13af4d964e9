// A clock that agrees with the system's UTC clock even when the C library's
// time-zone setting is wrong, and local time by the system's zone rules.
#pragma once
#include <cstdint>
#include <ctime>

int64_t time_now();
void time_gmt(int64_t t, struct tm* out);    // thread-safe
void time_local(int64_t t, struct tm* out);  // the system's zone rules
int tm_order(const struct tm* a, const struct tm* b); // <0, 0, >0 by year, month, day, hour
// Offset of local time from UTC in minutes; tzoff (seconds) wins when not -1.
long tz_offset(int64_t t, long tzoff);
