// Decoding, printing and summing binary log and history records.
#include "hist/hist.h"

#include <cinttypes>
#include <cstring>

#include "platform/fs.h"
#include "platform/sys.h"
#include "util/str.h"

namespace {

// Turns fixed-size little-endian records into hist_record values and renders them as text, CSV or
// totals per link. hist_read_file cuts a file into records and hands each to the decoder for its
// kind; the decoders assemble numbers byte by byte, so neither the host's byte order nor alignment
// matters. The printers and hist_summary work from the decoded values alone, and no state is kept
// between calls.
uint32_t get16(const unsigned char* b) { return (uint32_t)b[0] | ((uint32_t)b[1] << 8); }
uint32_t get32(const unsigned char* b) { return get16(b) | (get16(b + 2) << 16); }

// A zero-padded text field of the record, made printable: it holds the
// remote's own words.
std::string text_field(const unsigned char* b, size_t size)
{
    // A text that fills its field has no terminating zero, so the scan must stop at size or it
    // would run into the next field.
    size_t n = strnlen(reinterpret_cast<const char*>(b), size);
    std::string raw(reinterpret_cast<const char*>(b), n);
    return str_printable(raw.c_str());
}

void get_addr(hist_record* r, const unsigned char* b)
{
    r->zone = get16(b);
    r->net = get16(b + 2);
    r->node = get16(b + 4);
    r->point = get16(b + 6);
}

// A CSV field, quoted when it holds a separator, a quote or a line end.
std::string csv(const std::string& v)
{
    if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
    std::string q = "\"";
    for (char c : v) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}

std::string direction(const hist_record& r)
{
    if (r.failed) return "failed";
    if (r.no_address) return "noaddr";
    return r.outgoing ? "out" : r.incoming ? "in" : "?";
}

std::string num(int64_t v) { return std::to_string(v); }

} // namespace

hist_record hist_decode_binlog(const unsigned char b[HIST_BINLOG_SIZE])
{
    hist_record r;
    r.kind = hist_record::BINLOG;
    get_addr(&r, b);
    r.start = get32(b + 8);
    r.length = get32(b + 12);
    r.bytes_rcvd = get32(b + 16);
    r.bytes_sent = get32(b + 20);
    // Each count is one stored byte, 0 to 255. Being non-negative, it also marks the counts as
    // recorded, unlike the -1 that history records keep.
    r.files_rcvd = b[24];
    r.files_sent = b[25];
    uint32_t status = get16(b + 26);
    r.outgoing = status == 1;
    r.incoming = status == 2;
    r.no_address = status == 0;
    // Only the low two bits are tested, so a status of 7 also counts as failed, while the three
    // tests above need the exact value.
    r.failed = (status & 3) == 3;
    return r;
}

hist_record hist_decode_history(const unsigned char b[HIST_HISTORY_SIZE], bool outgoing)
{
    hist_record r;
    r.kind = hist_record::HISTORY;
    r.outgoing = outgoing;
    r.incoming = !outgoing;
    get_addr(&r, b);
    r.domain = text_field(b + 8, 16);
    r.start = get32(b + 24);
    uint32_t end = get32(b + 28);
    // An end before the start, as after the clock was set back, gives 0; the unsigned subtraction
    // would wrap, 90 - 100 becoming 4294967286 seconds.
    r.length = end >= r.start ? end - r.start : 0;
    r.sysname = text_field(b + 32, 32);
    r.location = text_field(b + 64, 40);
    r.bytes_rcvd = get32(b + 104);
    r.bytes_sent = get32(b + 108);
    return r;
}

// Appends to out without clearing it, so several files can be gathered in one list. After a read
// error the records decoded before it stay there although the result is false.
bool hist_read_file(const char* path, hist_record::kind_t kind, bool outgoing,
                    std::vector<hist_record>* out, size_t* trailing, std::string* why)
{
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        *why = std::string(path) + ": " + error_text(os_errno());
        return false;
    }
    const size_t size = kind == hist_record::BINLOG ? HIST_BINLOG_SIZE : HIST_HISTORY_SIZE;
    unsigned char buf[HIST_HISTORY_SIZE];
    *trailing = 0;
    for (;;) {
        // A short count means end of file or an error and ends the loop either way. A binary log
        // of 60 bytes yields two records and leaves *trailing at 4.
        size_t n = std::fread(buf, 1, size, f);
        if (n == size) {
            out->push_back(kind == hist_record::BINLOG ? hist_decode_binlog(buf)
                                                       : hist_decode_history(buf, outgoing));
            continue;
        }
        *trailing = n;
        break;
    }
    // The error flag belongs to the open stream, so it has to be read before fclose.
    bool ok = !std::ferror(f);
    if (!ok) *why = std::string(path) + ": read error";
    std::fclose(f);
    return ok;
}

std::string hist_address(const hist_record& r)
{
    std::string a = num(r.zone) + ":" + num(r.net) + "/" + num(r.node);
    if (r.point) a += "." + num(r.point);
    if (!r.domain.empty()) a += "@" + r.domain;
    return a;
}

std::string hist_time(uint32_t t)
{
    // Days since 1970 to the civil date (proleptic Gregorian).
    int64_t days = t / 86400, secs = t % 86400;
    // The count is shifted to start at 1 March of year 0, which puts the leap day at the end of a
    // year, then split into 400-year eras of 146097 days. Day 0 gives z 719468, era 4, doe 135080,
    // yoe 369 and y 1969; doy 306 and mp 10 then give d 1 and m 1.
    int64_t z = days + 719468;
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // Years here begin in March, so January and February still carry the previous year's number:
    // the 1969 of day 0 becomes 1970.
    if (m <= 2) ++y;
    char out[32];
    std::snprintf(out, sizeof out, "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02d:%02d:%02d", y, m,
                  d, (int)(secs / 3600), (int)(secs / 60 % 60), (int)(secs % 60));
    return out;
}

std::string hist_text_line(const hist_record& r)
{
    std::string line = hist_time(r.start) + "  " + direction(r) + "  " + hist_address(r) + "  " +
                       num(r.length) + "s  rcvd ";
    if (r.files_rcvd >= 0) line += num(r.files_rcvd) + " files ";
    line += num(r.bytes_rcvd) + " bytes, sent ";
    if (r.files_sent >= 0) line += num(r.files_sent) + " files ";
    line += num(r.bytes_sent) + " bytes";
    if (r.kind == hist_record::HISTORY)
        line += "  \"" + r.sysname + "\" \"" + r.location + "\"";
    return line;
}

std::string hist_csv_header()
{
    return "start,direction,address,seconds,files_rcvd,bytes_rcvd,files_sent,bytes_sent,sysname,location";
}

std::string hist_csv_line(const hist_record& r)
{
    // An unrecorded count leaves its field empty, which keeps it distinct from a real 0.
    auto files = [](int n) { return n >= 0 ? std::to_string(n) : std::string(); };
    return hist_time(r.start) + "," + direction(r) + "," + csv(hist_address(r)) + "," +
           num(r.length) + "," + files(r.files_rcvd) + "," + num(r.bytes_rcvd) + "," +
           files(r.files_sent) + "," + num(r.bytes_sent) + "," + csv(r.sysname) + "," +
           csv(r.location);
}

std::map<std::string, hist_link> hist_summary(const std::vector<hist_record>& records)
{
    std::map<std::string, hist_link> links;
    for (const hist_record& r : records) {
        // The binary log has no domain: links are keyed by the 4D address.
        hist_record key = r;
        key.domain.clear();
        // The first record of an address creates its zeroed entry. The map orders its keys as
        // text, so 2:10/1 is listed before 2:5/1.
        hist_link& l = links[hist_address(key)];
        ++l.sessions;
        if (r.failed) ++l.failed;
        // One test covers both counts, because the decoders set both or neither. A link seen only
        // in history records keeps files_known false, and its counts are printed as unknown.
        if (r.files_rcvd >= 0) {
            l.files_known = true;
            l.files_rcvd += r.files_rcvd;
            l.files_sent += r.files_sent;
        }
        l.bytes_rcvd += r.bytes_rcvd;
        l.bytes_sent += r.bytes_sent;
    }
    return links;
}

std::string hist_summary_text(const std::map<std::string, hist_link>& links)
{
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "%-24s %8s %6s %10s %14s %10s %14s\n", "link", "sessions",
                  "failed", "files_rcvd", "bytes_rcvd", "files_sent", "bytes_sent");
    out += line;
    for (const auto& [addr, l] : links) {
        std::string fr = l.files_known ? num(l.files_rcvd) : "-";
        std::string fs = l.files_known ? num(l.files_sent) : "-";
        // The longest decoded address, 65535:65535/65535.65535, has 23 characters and so fits the
        // first column.
        std::snprintf(line, sizeof line, "%-24s %8d %6d %10s %14" PRId64 " %10s %14" PRId64 "\n",
                      addr.c_str(), l.sessions, l.failed, fr.c_str(), l.bytes_rcvd, fs.c_str(),
                      l.bytes_sent);
        out += line;
    }
    return out;
}

std::string hist_summary_csv(const std::map<std::string, hist_link>& links)
{
    std::string out = "link,sessions,failed,files_rcvd,bytes_rcvd,files_sent,bytes_sent\n";
    for (const auto& [addr, l] : links)
        out += csv(addr) + "," + num(l.sessions) + "," + num(l.failed) + "," +
               (l.files_known ? num(l.files_rcvd) : "") + "," + num(l.bytes_rcvd) + "," +
               (l.files_known ? num(l.files_sent) : "") + "," + num(l.bytes_sent) + "\n";
    return out;
}
