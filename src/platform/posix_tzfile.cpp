// Reader of compiled zone files and of the POSIX rule text that ends them,
// giving UTC offsets, daylight-saving state and abbreviations for any time.
#include "platform/tzfile.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the bytes of a compiled zone file into a tz_rules object and answers local-time queries
// from it. tz_rules_parse walks the bytes with byte_reader: a header gives the counts that size
// the block after it, read_block fills the transition tables, and parse_posix_rule reads the
// footer text through text_reader. tz_rules_localtime then picks one tz_type for a time, from the
// tables before the last transition and from the footer rule, if there is one, from that point on.
// Parsing is the last step that changes a tz_rules, and the caller releases it with tz_rules_free.
struct tz_type {
    int32_t utoff = 0;
    bool isdst = false;
    std::string abbr;
};

// One end of a daylight-saving period in a POSIX rule: Jn, n or Mm.w.d,
// with the local time of day (seconds) at which it happens.
struct tz_date {
    char kind = 'M'; // 'J' one-based day ignoring Feb 29, 'D' zero-based day, 'M' month rule
    int day = 0, week = 0, month = 0, weekday = 0;
    // 02:00, the time used when a rule gives none. It may be negative or exceed a day, since hms
    // accepts a sign and large hours.
    int32_t secs = 7200;
};

struct posix_rule {
    tz_type std_type, dst_type;
    bool has_dst = false;
    tz_date start, end;
};

} // namespace

struct tz_rules {
    // times and index run in parallel: index[i] is the position in types of the type in force from
    // times[i] on. After a successful parse types has at least one entry, which the lookups rely
    // on.
    std::vector<int64_t> times;
    std::vector<uint8_t> index;
    std::vector<tz_type> types;
    bool has_footer = false;
    posix_rule footer;
};

namespace {

int64_t days_from_civil(int64_t y, int m, int d)
{
    // The year is counted from March, so a leap day falls at its end and doesn't shift the other
    // months.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are moved down first to get the floor and
    // keep yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the March-based year. With April as month 1, (153 * 1 + 2) / 5 gives 31, the length
    // of March.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(int64_t y, int m)
{
    static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : d[m - 1];
}

int64_t year_of(int64_t t)
{
    // Floor division again: t = -1 gives day -1, the last day of 1969, where plain division would
    // give day 0.
    int64_t days = t / 86400 - (t % 86400 < 0);
    // Inverse of days_from_civil, year part only.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Takes the leap days out of the day count before dividing by 365, so the last day of a leap
    // year isn't counted into the next one.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the previous March-based year, so they get one year added
    // back.
    return yoe + era * 400 + (m <= 2);
}

// Seconds since 1970 of the rule date in year y, as local wall time.
int64_t rule_local(const tz_date& r, int64_t y)
{
    int64_t day;
    if (r.kind == 'J') {
        day = days_from_civil(y, 1, 1) + r.day - 1;
        // J numbers have no February 29: J60 is March 1 in every year, so leap years need one more
        // day from there on.
        if (is_leap(y) && r.day >= 60)
            day++;
    } else if (r.kind == 'D') {
        day = days_from_civil(y, 1, 1) + r.day;
    } else {
        int64_t first = days_from_civil(y, r.month, 1);
        // The sum stays positive for dates before 1970, because first % 7 is at least -6; day 0
        // gives 4, with Sunday as 0.
        int wd_first = static_cast<int>(((first % 7) + 11) % 7); // 1970-01-01 was a Thursday
        int d = 1 + (r.weekday - wd_first + 7) % 7 + (r.week - 1) * 7;
        // Week 5 means the last such weekday. For the last Sunday of April 2024, a month that
        // starts on a Monday, d begins at 1 + 6 + 28 = 35 and drops to 28.
        while (d > month_days(y, r.month))
            d -= 7;
        day = first + d - 1;
    }
    return day * 86400 + r.secs;
}

const tz_type& rule_type(const posix_rule& p, int64_t t)
{
    if (!p.has_dst)
        return p.std_type;
    // The rule dates are worked out for the year in standard local time, which near New Year can
    // differ from the UTC year.
    int64_t y = year_of(t + p.std_type.utoff);
    // Start happens in standard time, end in daylight time.
    int64_t start = rule_local(p.start, y) - p.std_type.utoff;
    int64_t end = rule_local(p.end, y) - p.dst_type.utoff;
    // The start belongs to the period and the end doesn't. With start in October and end in April,
    // all times outside April to October count as daylight time.
    bool dst;
    if (start < end)
        dst = t >= start && t < end;
    else
        dst = !(t >= end && t < start); // southern hemisphere: the period spans the new year
    return dst ? p.dst_type : p.std_type;
}

// --- POSIX rule text ---------------------------------------------------

struct text_reader {
    const char* p;
    bool number(int* out)
    {
        if (*p < '0' || *p > '9')
            return false;
        int v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Checked after each digit, so v can't overflow and the seconds computed in hms fit an
            // int.
            if (v > 100000)
                return false;
        }
        *out = v;
        return true;
    }
    bool abbr(std::string* out)
    {
        // The bracketed form allows digits and signs, as in "<-03>3", which gives the name "-03".
        // The bare form stops at the first character that isn't a letter.
        out->clear();
        if (*p == '<') {
            ++p;
            while (*p && *p != '>')
                out->push_back(*p++);
            if (*p != '>')
                return false;
            ++p;
        } else {
            while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z'))
                out->push_back(*p++);
        }
        return out->size() >= 3;
    }
    // [+-]hh[:mm[:ss]] in seconds.
    bool hms(int32_t* out)
    {
        // The sign applies to the whole value: "-1:30" gives -(3600 + 1800) = -5400.
        int sign = 1;
        if (*p == '+' || *p == '-')
            sign = *p++ == '-' ? -1 : 1;
        int h = 0, m = 0, s = 0;
        if (!number(&h))
            return false;
        if (*p == ':') {
            ++p;
            if (!number(&m))
                return false;
            if (*p == ':') {
                ++p;
                if (!number(&s))
                    return false;
            }
        }
        *out = sign * (h * 3600 + m * 60 + s);
        return true;
    }
    bool date(tz_date* d)
    {
        if (*p == 'J') {
            ++p;
            d->kind = 'J';
            if (!number(&d->day) || d->day < 1 || d->day > 365)
                return false;
        } else if (*p == 'M') {
            ++p;
            d->kind = 'M';
            // The test order moves the cursor: "M3.2.0" is read as month 3, week 2, weekday 0. At
            // the end of the text the comparison fails and nothing further is read.
            if (!number(&d->month) || *p++ != '.' || !number(&d->week) || *p++ != '.' ||
                !number(&d->weekday))
                return false;
            if (d->month < 1 || d->month > 12 || d->week < 1 || d->week > 5 || d->weekday > 6)
                return false;
        } else {
            d->kind = 'D';
            if (!number(&d->day) || d->day > 365)
                return false;
        }
        d->secs = 7200;
        if (*p == '/') {
            ++p;
            if (!hms(&d->secs))
                return false;
        }
        return true;
    }
};

// Builds the rule in a local copy and stores it at the end, so *out is untouched on failure.
// "EST5EDT,M3.2.0,M11.1.0" gives -18000 for EST, -14400 for EDT and the two change dates.
bool parse_posix_rule(const std::string& text, posix_rule* out)
{
    text_reader r{text.c_str()};
    posix_rule p;
    int32_t off = 0;
    if (!r.abbr(&p.std_type.abbr) || !r.hms(&off))
        return false;
    p.std_type.utoff = -off; // the rule text counts hours west of Greenwich
    if (*r.p) {
        if (!r.abbr(&p.dst_type.abbr))
            return false;
        p.has_dst = true;
        p.dst_type.isdst = true;
        // Daylight time is one hour ahead of standard time unless the text gives its own offset.
        p.dst_type.utoff = p.std_type.utoff + 3600;
        if (*r.p && *r.p != ',') {
            if (!r.hms(&off))
                return false;
            p.dst_type.utoff = -off;
        }
        if (*r.p == ',') {
            ++r.p;
            if (!r.date(&p.start) || *r.p++ != ',' || !r.date(&p.end))
                return false;
        } else {
            // The customary default when a zone names daylight time but no
            // dates: the United States rules.
            p.start = tz_date{'M', 0, 2, 3, 0, 7200};
            p.end = tz_date{'M', 0, 1, 11, 0, 7200};
        }
        if (*r.p)
            return false;
    }
    *out = p;
    return true;
}

// --- the binary file ---------------------------------------------------

struct byte_reader {
    const unsigned char* p;
    const unsigned char* end;
    // u32 and i64 don't check bounds themselves, so a take covering their bytes must succeed
    // first.
    bool take(size_t n) { return static_cast<size_t>(end - p) >= n; }
    uint32_t u32()
    {
        uint32_t v = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        p += 4;
        return v;
    }
    int64_t i64()
    {
        uint64_t v = (uint64_t(u32()) << 32);
        v |= u32();
        return static_cast<int64_t>(v);
    }
};

struct tzif_header {
    char version;
    uint32_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

bool read_header(byte_reader& r, tzif_header* h)
{
    if (!r.take(44) || std::memcmp(r.p, "TZif", 4) != 0)
        return false;
    h->version = static_cast<char>(r.p[4]);
    // Skips the magic, the version byte and 15 reserved bytes; the six counts that follow complete
    // the 44 bytes.
    r.p += 20;
    h->isutcnt = r.u32();
    h->isstdcnt = r.u32();
    h->leapcnt = r.u32();
    h->timecnt = r.u32();
    h->typecnt = r.u32();
    h->charcnt = r.u32();
    // These limits also bound the sum in block_size and the vector sizes, and guarantee a first
    // type to fall back on.
    return h->typecnt > 0 && h->typecnt <= 256 && h->timecnt < 10000000 && h->charcnt < 100000 &&
           h->leapcnt < 100000 && h->isutcnt <= h->typecnt && h->isstdcnt <= h->typecnt;
}

size_t block_size(const tzif_header& h, size_t time_size)
{
    return h.timecnt * time_size + h.timecnt + h.typecnt * 6 + h.charcnt +
           h.leapcnt * (time_size + 4) + h.isstdcnt + h.isutcnt;
}

bool read_block(byte_reader& r, const tzif_header& h, size_t time_size, tz_rules* z)
{
    // One check covers the whole block, so the reads below need none of their own.
    if (!r.take(block_size(h, time_size)))
        return false;
    z->times.resize(h.timecnt);
    for (auto& t : z->times)
        t = time_size == 8 ? r.i64() : static_cast<int32_t>(r.u32());
    z->index.resize(h.timecnt);
    for (auto& i : z->index) {
        i = *r.p++;
        // Checked here once, so tz_rules_localtime can index types without a test.
        if (i >= h.typecnt)
            return false;
    }
    std::vector<uint8_t> abbr_index(h.typecnt);
    z->types.resize(h.typecnt);
    for (uint32_t i = 0; i < h.typecnt; i++) {
        z->types[i].utoff = static_cast<int32_t>(r.u32());
        z->types[i].isdst = *r.p++ != 0;
        abbr_index[i] = *r.p++;
    }
    const char* chars = reinterpret_cast<const char*>(r.p);
    for (uint32_t i = 0; i < h.typecnt; i++) {
        if (abbr_index[i] >= h.charcnt)
            return false;
        const char* a = chars + abbr_index[i];
        // Abbreviations share one character table and may overlap; the length is capped in case
        // the last one has no terminator.
        z->types[i].abbr.assign(a, strnlen(a, h.charcnt - abbr_index[i]));
    }
    // Leap-second records and the standard/UT flags are skipped, which leaves the cursor at the
    // footer or the end.
    r.p += h.charcnt + h.leapcnt * (time_size + 4) + h.isstdcnt + h.isutcnt;
    return true;
}

} // namespace

tz_rules* tz_rules_parse(const unsigned char* data, size_t len)
{
    byte_reader r{data, data + len};
    tzif_header h;
    if (!read_header(r, &h))
        return nullptr;
    tz_rules* z = new tz_rules;
    bool ok;
    if (h.version >= '2') {
        // The 64-bit data that follows the 32-bit block supersedes it.
        ok = r.take(block_size(h, 4));
        if (ok) {
            r.p += block_size(h, 4);
            // The second header replaces the counts in h, so the first block has to be skipped
            // before this call.
            ok = read_header(r, &h) && read_block(r, h, 8, z);
        }
        if (ok && r.take(1) && *r.p == '\n') {
            const unsigned char* s = r.p + 1;
            const unsigned char* e = s;
            while (e < r.end && *e != '\n')
                ++e;
            if (e < r.end && e > s) {
                std::string text(reinterpret_cast<const char*>(s), e - s);
                // The footer is used only when it lies between two newlines and isn't empty. Text
                // that doesn't parse leaves has_footer false, and the tables still load.
                z->has_footer = parse_posix_rule(text, &z->footer);
            }
        }
    } else {
        ok = read_block(r, h, 4, z);
    }
    if (!ok) {
        delete z;
        return nullptr;
    }
    return z;
}

tz_rules* tz_rules_load(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f)
        return nullptr;
    std::vector<unsigned char> data;
    unsigned char buf[8192];
    size_t n;
    // Stops gathering at 4 MiB, so a wrong path to a huge file can't fill memory.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (1u << 22))
        data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data.empty() ? nullptr : tz_rules_parse(data.data(), data.size());
}

void tz_rules_localtime(const tz_rules* z, int64_t t, struct tm* out)
{
    // Static because tm_zone points into its abbreviation after the function returns.
    static const tz_type utc{0, false, "UTC"};
    const tz_type* type = &utc;
    if (z) {
        // The footer governs from the last transition on. Without one the last type stays in
        // force, and a file with no transitions uses its first type.
        if (z->times.empty() || t >= z->times.back()) {
            if (z->has_footer)
                type = &rule_type(z->footer, t);
            else if (!z->times.empty())
                type = &z->types[z->index.back()];
            else
                type = &z->types[0];
        } else if (t < z->times.front()) {
            type = &z->types[0];
        } else {
            // Last transition at or before t.
            size_t lo = 0, hi = z->times.size() - 1;
            // mid is rounded up so that lo = mid always makes progress. With times 100, 200, 300
            // and t = 250, lo goes to 1, then hi drops to 1, and entry 200 is chosen.
            while (lo < hi) {
                size_t mid = (lo + hi + 1) / 2;
                if (z->times[mid] <= t)
                    lo = mid;
                else
                    hi = mid - 1;
            }
            type = &z->types[z->index[lo]];
        }
    }
    time_t local = static_cast<time_t>(t + type->utoff);
    gmtime_r(&local, out);
    // Set after gmtime_r, which fills these fields for UTC.
    out->tm_isdst = type->isdst ? 1 : 0;
    out->tm_gmtoff = type->utoff;
    out->tm_zone = type->abbr.c_str();
}

void tz_rules_free(tz_rules* z) { delete z; }
