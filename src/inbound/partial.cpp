// Partial-file pairs: finding the pair of an announced file, claiming a new
// one by exclusive creation, and the cleanup of duplicate and old pairs.
// A pair is named after what it holds (the announced name, size and time
// and the remote's address), so that it is found again by looking at a few
// names; pairs named otherwise (by older versions, or when those names are
// taken) are known from a sweep of the area, which also ages pairs out and
// runs at most once a minute.
#include "inbound/partial.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "inbound/inbound.h"
#include "inbound/names.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sem.h"
#include "platform/sys.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/misc.h"
#include "util/number.h"
#include "util/str.h"
#include "util/word.h"

namespace {

// Room for every record the program writes: the name as announced (as
// long as one block of 32767 bytes carries) that may grow fourfold by
// escaping, two 64-bit numbers and the longest address. A record cut
// short would lose its address and never match again.
constexpr size_t RECORD_LINE_MAX = 4 * 32768 + 256;

// Claiming a name only fails again and again when the area is full of
// pairs; give up long before that could take noticeable time.
constexpr int MAKE_PAIR_TRIES = 1000;

bool has_pair_base(const char* n) {
    if (strlen(n) != 11) return false;
    for (int i = 0; i < 8; ++i)
        if (!isxdigit((unsigned char)n[i])) return false;
    return true;
}

bool is_pair_record_name(const char* n) { return has_pair_base(n) && str_icmp(n + 8, ".hr") == 0; }

// Names tried for a pair of a given file and address before a random one.
constexpr int NAMED_TRIES = 4;
// The remote's addresses whose names are looked at; a pair made for an
// address further down its list is found through the sweep's index.
constexpr int NAMED_ADDRS = 8;
// The area is listed again at most this often.
constexpr uint64_t SWEEP_EVERY_MS = 60000;

// The name a pair of this file from this address gets at try k: a hash of
// what the record says, as the record reader gives it back. Times that
// differ in the lowest bit only are the same file, the domain's case is
// not significant.
std::string named_base(const std::string& want, int64_t size, int64_t time, const ftn_addr& a,
                       int k) {
    std::string addr = addr_key(a);
    char nums[64];
    snprintf(nums, sizeof nums, "%" PRId64 " %" PRId64 " ", size, time & ~(int64_t)1);
    std::string key = want + " " + nums + addr;
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    uint32_t v = (uint32_t)(h ^ (h >> 32)) + (uint32_t)k * 0x9e3779b9u;
    char base[16];
    snprintf(base, sizeof base, "%08" PRIx32, v);
    return base;
}

// What the process knows of one partial area: when it was last swept and
// the record files there by the name they hold (from the sweep and from
// pairs made since). Entries may name pairs that have gone since; they
// are checked when used.
struct area_index {
    bool swept = false;
    uint64_t swept_at = 0;
    std::unordered_map<std::string, std::vector<std::string>> by_name;
    // The same record files by the address their record holds (addr_key).
    std::unordered_map<std::string, std::vector<std::string>> by_addr;
};

room_lock areas_lock;
struct areas_guard : room_guard {
    areas_guard() : room_guard(areas_lock) {}
};

// Held under areas_guard.
std::map<std::string, area_index>& areas() {
    static std::map<std::string, area_index> m;
    return m;
}

// The record's name in the form the reader gives back.
std::string wanted_name(const char* name) {
    const char* ws = " \t\r\n";
    return get_word(record_name(name).c_str(), 1, GW_NOESCAPE, ws, ws).value_or("");
}

bool times_agree(int64_t a, int64_t b) { return (a & ~(int64_t)1) == (b & ~(int64_t)1); }

// A number word of a record; false when it is not a plain decimal.
bool record_number(const std::string& w, int64_t* out) {
    auto v = parse_decimal(w, INT64_MIN, INT64_MAX);
    if (!v) return false;
    *out = *v;
    return true;
}

// The first line of a record; false (errno set) when it cannot be read.
bool read_record_line(const char* path, std::string* line) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    line->clear();
    bool any = false;
    for (int c; line->size() < RECORD_LINE_MAX && (c = fgetc(f)) != EOF;) {
        any = true;
        if (c == '\n') break;
        *line += (char)c;
    }
    bool failed = ferror(f) != 0;
    int err = os_errno();
    fclose(f);
    if (failed || !any) {
        os_set_errno(failed ? err : 0);
        return false;
    }
    return true;
}

enum record_match { REC_OTHER, REC_THIS, REC_STALE, REC_FOREIGN };

// How the record at path relates to the announced file.
record_match match_record(const std::string& line, const std::string& want_name, int64_t size,
                          int64_t time, const ftn_addr* addrs, int count, const config* cfg,
                          std::string* rec_name) {
    const char* ws = " \t\r\n";
    std::optional<std::string> w[4];
    for (int i = 0; i < 4; ++i) w[i] = get_word(line.c_str(), i + 1, GW_NOESCAPE, ws, ws);
    *rec_name = w[0] ? *w[0] : "";
    ftn_addr a;
    if (!w[0] || !w[3] || *w[0] != want_name || !addr_parse(w[3]->c_str(), &a, cfg))
        return REC_OTHER;
    bool ours = false;
    for (int i = 0; i < count && !ours; ++i) ours = addr_compare(&a, &addrs[i]) == 0;
    if (!ours) return REC_FOREIGN;
    int64_t rsize = 0, rtime = 0;
    bool same = w[1] && w[2] && record_number(*w[1], &rsize) && record_number(*w[2], &rtime) &&
                rsize == size && times_agree(rtime, time);
    return same ? REC_THIS : REC_STALE;
}

// A pair whose data is the whole announced file. Such a file may already
// have been confirmed to the sender (in ND mode before it is moved, or when
// its final move failed), so the sender no longer holds it: its data is
// never thrown away as old or as a duplicate.
bool holds_whole_file(const std::string& hr, const std::string& line) {
    const char* ws = " \t\r\n";
    std::optional<std::string> w = get_word(line.c_str(), 2, GW_NOESCAPE, ws, ws);
    int64_t size = 0;
    if (!w || !record_number(*w, &size)) return false;
    os_stat_info st;
    std::string dt = pair_file(hr.c_str(), "dt");
    return os_stat(dt.c_str(), &st) && st.is_file && st.size == size;
}

} // namespace

const char* partial_area(const char* inbound, const config* cfg) {
    return cfg->temp_inbound[0] ? cfg->temp_inbound : inbound;
}

std::string record_name(const char* name) {
    // Two quotes read back as an empty word; a real quote is escaped below,
    // so only the empty name is written this way.
    if (!*name) return "\"\"";
    std::string out;
    char hex[8];
    for (const char* p = name; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        if (c <= 0x20 || c == 0x7f || c == '"') {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool is_pair_file_name(const char* name) {
    return has_pair_base(name) && (str_icmp(name + 8, ".hr") == 0 || str_icmp(name + 8, ".dt") == 0);
}

std::string pair_file(const char* path, const char* ext) {
    std::string p(path);
    size_t dot = p.rfind('.');
    if (dot != std::string::npos) p.resize(dot);
    return p + "." + ext;
}

int make_pair(char* path, const char* name, int64_t size, int64_t time,
              const ftn_addr* first_addr, const char* area) {
    const std::string want = wanted_name(name);
    std::string hr;
    bool made = false;
    for (int k = 0; first_addr && k < NAMED_TRIES && !made; ++k) {
        hr = inbound_join(area, (named_base(want, size, time, *first_addr, k) + ".hr").c_str());
        made = create_new_file(hr.c_str()) != 0;
        if (!made && os_errno() != OS_EEXIST) {
            Log(1, "%s: %s", hr.c_str(), error_text(os_errno()));
            return 0;
        }
    }
    for (int tries = 0; !made; ++tries) {
        hr = inbound_join(area, random_file_name("hr").c_str());
        if (create_new_file(hr.c_str())) break;
        int err = os_errno();
        // Only a name already taken is worth another draw; any other error
        // would come back for every name.
        if (err != OS_EEXIST || tries + 1 >= MAKE_PAIR_TRIES) {
            Log(1, "%s: %s", hr.c_str(), error_text(err));
            return 0;
        }
    }
    str_copy_n(path, hr.c_str(), PATH_BUF);
    FILE* f = fopen_own_file(hr.c_str(), "w");
    if (!f) {
        Log(1, "%s: %s", hr.c_str(), error_text(os_errno()));
        delete_file(hr.c_str());
        return 0;
    }
    std::string addr = first_addr ? addr_string(*first_addr) : "-";
    if (fprintf(f, "%s %" PRId64 " %" PRId64 " %s\n", record_name(name).c_str(), size, time,
                addr.c_str()) < 0 ||
        fflush(f) != 0) {
        Log(1, "%s: %s", hr.c_str(), error_text(os_errno()));
        fclose(f);
        delete_file(hr.c_str());
        return 0;
    }
    if (fclose(f) != 0) {
        Log(1, "%s: %s", hr.c_str(), error_text(os_errno()));
        delete_file(hr.c_str());
        return 0;
    }
    areas_guard g;
    area_index& ax = areas()[area];
    ax.by_name[want].push_back(hr);
    if (first_addr) ax.by_addr[addr_key(*first_addr)].push_back(hr);
    return 1;
}

bool pair_is_old(const char* path, const char* name, const config* cfg) {
    if (cfg->kill_old_partial_files == 0) return false;
    os_stat_info st;
    std::string dt = pair_file(path, "dt");
    if (!os_stat(dt.c_str(), &st)) return false;
    if (time_now() - st.mtime <= cfg->kill_old_partial_files) return false;
    Log(4, "found old .dt/.hr files for %s", str_printable(name).c_str());
    return true;
}

int remove_pair(const char* path) {
    if (!delete_file(pair_file(path, "dt").c_str())) return 0;
    return delete_file_retry(pair_file(path, "hr").c_str());
}

namespace {

// Lists the area: every readable record is indexed by its name, and pairs
// of other files than the announced one that are old (and not whole) go.
// false when the area cannot be listed (logged).
bool sweep(area_index* ax, const char* area, const std::string& want, int64_t size, int64_t time,
           const ftn_addr* addrs, int count, const config* cfg) {
    dir_stream* d = dir_open(area);
    if (!d) {
        Log(1, "cannot opendir %s: %s", area, error_text(os_errno()));
        return false;
    }
    ax->by_name.clear();
    ax->by_addr.clear();
    for (dir_stream* e = dir_read(d); e; e = dir_read(d)) {
        if (!is_pair_record_name(e->name)) continue;
        std::string hr = inbound_join(area, e->name);
        std::string line;
        if (!read_record_line(hr.c_str(), &line)) {
            Log(1, "find_tmp_name: %s: %s", e->name, error_text(os_errno()));
            continue;
        }
        std::string rec_name;
        record_match m = match_record(line, want, size, time, addrs, count, cfg, &rec_name);
        if (m == REC_OTHER && !holds_whole_file(hr, line) &&
            pair_is_old(hr.c_str(), rec_name.c_str(), cfg)) {
            remove_pair(hr.c_str());
            continue;
        }
        ax->by_name[rec_name].push_back(hr);
        const char* ws = " \t\r\n";
        std::optional<std::string> w = get_word(line.c_str(), 4, GW_NOESCAPE, ws, ws);
        ftn_addr a;
        if (w && addr_parse(w->c_str(), &a, cfg)) ax->by_addr[addr_key(a)].push_back(hr);
    }
    dir_close(d);
    ax->swept = true;
    ax->swept_at = os_monotonic_ms();
    return true;
}

// How the pair at hr relates to the file; REC_OTHER also when it has gone
// or cannot be read. line receives its record.
record_match look_at(const std::string& hr, const std::string& want, int64_t size, int64_t time,
                     const ftn_addr* addrs, int count, const config* cfg, std::string* line,
                     bool* gone) {
    os_stat_info st;
    *gone = !os_stat(hr.c_str(), &st);
    std::string rec_name;
    if (*gone || !read_record_line(hr.c_str(), line)) return REC_OTHER;
    return match_record(*line, want, size, time, addrs, count, cfg, &rec_name);
}

} // namespace

bool pair_holds(const char* dt, const char* name, int64_t size, int64_t time,
                const ftn_addr* addrs, int count, const config* cfg) {
    std::string line;
    bool gone = false;
    return dt && *dt &&
           look_at(pair_file(dt, "hr"), wanted_name(name), size, time, addrs, count, cfg, &line,
                   &gone) == REC_THIS;
}

int find_pair(char* path, const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
              int count, const char* inbound, config* cfg) {
    const char* area = partial_area(inbound, cfg);
    const std::string want = wanted_name(name);
    areas_guard g;
    area_index& ax = areas()[area];
    if (!ax.swept || os_monotonic_ms() - ax.swept_at >= SWEEP_EVERY_MS) {
        if (!sweep(&ax, area, want, size, time, addrs, count, cfg)) return 0;
    }
    std::string found, line;
    bool gone = false;
    for (int i = 0; i < count && i < NAMED_ADDRS && found.empty(); ++i)
        for (int k = 0; k < NAMED_TRIES && found.empty(); ++k) {
            std::string base = named_base(want, size, time, addrs[i], k) + ".hr";
            std::string hr = inbound_join(area, base.c_str());
            if (look_at(hr, want, size, time, addrs, count, cfg, &line, &gone) == REC_THIS) found = hr;
        }
    // The pairs of the same name known to the process: the file's own
    // when it was not found by name, and other versions of it from the
    // same remote, which go with kill-dup-partial-files.
    auto known = ax.by_name.find(want);
    if (known != ax.by_name.end()) {
        std::vector<std::string>& v = known->second;
        for (size_t i = 0; i < v.size();) {
            record_match m = look_at(v[i], want, size, time, addrs, count, cfg, &line, &gone);
            if (m == REC_THIS && found.empty()) found = v[i];
            if (m == REC_STALE && cfg->kill_dup_partial_files && !holds_whole_file(v[i], line)) {
                Log(5, "dup partial file %s removed", want.c_str());
                remove_pair(v[i].c_str());
                gone = true;
            }
            if (gone) {
                v.erase(v.begin() + (ptrdiff_t)i);
                continue;
            }
            ++i;
        }
        if (v.empty()) ax.by_name.erase(known);
    }
    if (found.empty()) return -1;
    str_copy_n(path, pair_file(found.c_str(), "dt").c_str(), PATH_BUF);
    return 1;
}

int pairs_held(const ftn_addr* addrs, int count, const char* inbound, const config* cfg) {
    const char* area = partial_area(inbound, cfg);
    areas_guard g;
    auto at = areas().find(area);
    if (at == areas().end()) return 0;
    std::unordered_set<std::string> seen;
    int held = 0;
    for (int i = 0; i < count; ++i) {
        std::string key = addr_key(addrs[i]);
        if (!seen.insert(key).second) continue;
        auto known = at->second.by_addr.find(key);
        if (known == at->second.by_addr.end()) continue;
        std::vector<std::string>& v = known->second;
        for (size_t j = 0; j < v.size();) {
            os_stat_info st;
            if (!os_stat(v[j].c_str(), &st)) {
                v.erase(v.begin() + (ptrdiff_t)j);
                continue;
            }
            ++j;
        }
        held += (int)v.size();
    }
    return held;
}

int create_pair(char* path, const char* name, int64_t size, int64_t time,
                const ftn_addr* addrs, int count, const char* inbound, config* cfg) {
    Log(5, "file not found, trying to create a tmpname");
    char made[PATH_BUF];
    if (!make_pair(made, name, size, time, count > 0 ? &addrs[0] : nullptr,
                   partial_area(inbound, cfg)))
        return 0;
    str_copy_n(path, pair_file(made, "dt").c_str(), PATH_BUF);
    return 2;
}

int find_tmp_name(char* path, const char* name, int64_t size, int64_t time,
                  const ftn_addr* addrs, int count, const char* inbound, config* cfg) {
    int found = find_pair(path, name, size, time, addrs, count, inbound, cfg);
    if (found >= 0) return found;
    return create_pair(path, name, size, time, addrs, count, inbound, cfg);
}
