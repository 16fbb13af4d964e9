// Binary session log and history records: built from the session's
// record, appended whole with one write under binlog_lock so that sessions
// ending together never interleave their bytes.
#include "protocol/binlog.h"

#include <cstring>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sem.h"
#include "protocol/session.h"
#include "platform/clock.h"
#include "util/str.h"

namespace {

void put16(unsigned char* b, uint32_t v)
{
    b[0] = (unsigned char)(v & 0xff);
    b[1] = (unsigned char)((v >> 8) & 0xff);
}

void put32(unsigned char* b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b + 2, v >> 16);
}

void put_addr(unsigned char* b, const ftn_addr* a)
{
    put16(b, (uint32_t)a->zone);
    put16(b + 2, (uint32_t)a->net);
    put16(b + 4, (uint32_t)a->node);
    put16(b + 6, (uint32_t)a->point);
}

// Local wall-clock time as if it were UTC, with the offset valid at t. The
// format has four bytes: read unsigned they last until 2106.
uint32_t local_seconds(int64_t t, long tzoff)
{
    return (uint32_t)(t + (int64_t)tz_offset(t, tzoff) * 60);
}

// At most size - 1 bytes of text, zero-padded to size.
void put_text(unsigned char* b, const char* text, size_t size)
{
    std::memset(b, 0, size);
    size_t n = strnlen(text, size - 1);
    std::memcpy(b, text, n);
}

// The binary log and the history files: one record appended at a time.
room_lock binlog_lock;

// Appends the bytes under binlog_lock; false when the file cannot be
// opened or the record cannot be written whole.
bool append(const char* path, const unsigned char* rec, size_t size)
{
    room_guard g(binlog_lock);
    os_file f = os_open(path, OS_O_WRONLY | OS_O_CREAT | OS_O_APPEND);
    if (f == OS_BAD_FILE) return false;
    bool whole = os_write_all(f, rec, size);
    os_close(f);
    return whole;
}

} // namespace

void binlog_record(unsigned char out[BINLOG_RECORD_SIZE], const char* result,
                   const session_state* s, long tzoff, int64_t now)
{
    std::memset(out, 0, BINLOG_RECORD_SIZE);
    uint32_t status = 0;
    if (s->called_node) {
        put_addr(out, &s->called_node->addr);
        status = 1;
    } else if (!s->hs.remote_addrs.empty()) {
        put_addr(out, &s->hs.remote_addrs[0]);
        status = 2;
    }
    if (str_icmp(result, "OK") != 0) status |= 3;
    put32(out + 8, local_seconds(s->session_start, tzoff));
    put32(out + 12, (uint32_t)(now - s->session_start));
    put32(out + 16, (uint32_t)s->in.recv_bytes);
    put32(out + 20, (uint32_t)s->out.sent_bytes);
    out[24] = (unsigned char)(s->in.recv_count & 0xff);
    out[25] = (unsigned char)(s->out.sent_count & 0xff);
    put16(out + 26, status);
}

bool history_record(unsigned char out[HISTORY_RECORD_SIZE], const session_state* s, long tzoff,
                    int64_t now)
{
    std::memset(out, 0, HISTORY_RECORD_SIZE);
    if (s->hs.remote_addrs.empty()) return false;
    const ftn_addr* a = &s->hs.remote_addrs[0];
    put_addr(out, a);
    put_text(out + 8, a->domain, 16);
    put32(out + 24, local_seconds(s->session_start, tzoff));
    put32(out + 28, local_seconds(now, tzoff));
    put_text(out + 32, s->hs.remote_sysname, 32);
    put_text(out + 64, s->hs.remote_location, 40);
    put32(out + 104, (uint32_t)s->in.recv_bytes);
    put32(out + 108, (uint32_t)s->out.sent_bytes);
    return true;
}

void session_records_write(const char* result, const session_state* s, const config* cfg)
{
    const int64_t now = time_now();
    if (cfg->binlog[0]) {
        unsigned char rec[BINLOG_RECORD_SIZE];
        binlog_record(rec, result, s, cfg->tzoff, now);
        if (!append(cfg->binlog, rec, sizeof rec))
            Log(1, "unable to open binary log file `%s'", cfg->binlog);
    }
    const char* hist = s->called_node ? cfg->fdouthist : cfg->fdinhist;
    unsigned char rec[HISTORY_RECORD_SIZE];
    if (hist[0] && history_record(rec, s, cfg->tzoff, now) && !append(hist, rec, sizeof rec))
        Log(1, "failed to write to %s", hist);
}
