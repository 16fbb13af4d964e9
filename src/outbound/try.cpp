// Try files: a small binary record per node (successes, failures in a row,
// the last text) that turns repeated failures into a hold.
#include "outbound/try.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "outbound/hold.h"
#include "outbound/hooks.h"
#include "platform/fs.h"
#include "platform/clock.h"
#include "util/files.h"

namespace {

struct try_counts {
    unsigned ok;      // successful sessions since the last reset
    unsigned failed;  // failed attempts in a row
};

std::string try_path(const ftn_addr* a, const config* cfg)
{
    char base[PATH_BUF];
    addr_outbound_base(base, a, cfg);
    return base[0] ? std::string(base) + ".try" : std::string();
}

// A missing file, or one too short to hold both counters, reads as zeros.
try_counts try_read(const std::string& path)
{
    try_counts c{0, 0};
    if (path.empty()) return c;
    os_file f = os_open(path.c_str(), OS_O_RDONLY);
    if (f == OS_BAD_FILE) return c;
    unsigned char b[4];
    size_t have = 0;
    while (have < sizeof b) {
        int64_t got = os_read(f, b + have, sizeof b - have);
        if (got <= 0) break;
        have += (size_t)got;
    }
    os_close(f);
    if (have == sizeof b) {
        c.ok = b[0] | (unsigned)b[1] << 8;
        c.failed = b[2] | (unsigned)b[3] << 8;
    }
    return c;
}

// Counters go to disk as 16-bit little-endian numbers, the text after a
// one-byte length, so it is cut at 255 bytes.
void try_write(const std::string& path, const config* cfg, try_counts c, const char* text)
{
    if (cfg->tries == 0 || path.empty()) return;
    size_t len = text ? strlen(text) : 0;
    if (len > TRY_TEXT_MAX) len = TRY_TEXT_MAX;
    unsigned char rec[5 + TRY_TEXT_MAX];
    rec[0] = (unsigned char)(c.ok & 0xff);
    rec[1] = (unsigned char)(c.ok >> 8 & 0xff);
    rec[2] = (unsigned char)(c.failed & 0xff);
    rec[3] = (unsigned char)(c.failed >> 8 & 0xff);
    rec[4] = (unsigned char)len;
    if (len) memcpy(rec + 5, text, len);
    os_file f = open_own_file(path.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    if (f == OS_BAD_FILE) return;
    os_write(f, rec, 5 + len);
    os_close(f);
}

} // namespace

void try_failed(const ftn_addr* a, const char* msg, int where, config* cfg)
{
    // Scripts hear of every failure, whatever the try settings.
    outbound_call_on_error(a, msg, where);

    if (cfg->tries == 0) return;
    std::string path = try_path(a, cfg);
    try_counts c = try_read(path);
    c.failed = (c.failed + 1) & 0xffff;
    // "Reached" also covers a count left higher by a larger `try` before a
    // reload, so such a node is held instead of counting on to wrap-around.
    if (c.failed >= (unsigned)cfg->tries) {
        c.ok = 0;
        c.failed = 0;
        hold_node(a, time_now() + cfg->hold, cfg);
    }
    try_write(path, cfg, c, msg);
}

void try_succeeded(const ftn_addr* a, const char* text, config* cfg)
{
    if (cfg->tries == 0) return;
    std::string path = try_path(a, cfg);
    try_counts c = try_read(path);
    c.failed = 0;
    c.ok = (c.ok + 1) & 0xffff;
    try_write(path, cfg, c, text);
}
