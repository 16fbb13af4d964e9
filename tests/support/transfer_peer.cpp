// The scripted peer's file-transfer side for whole-program tests; see
// transfer_peer.h. Large files never sit in memory: they are read from
// disk block by block and what arrives is hashed as it comes.
#include "support/transfer_peer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/sys.h"
#include "protocol/md5.h"

namespace xfer_test {

namespace fs = std::filesystem;
using namespace norvp_test;

namespace {

// Most bytes send_path puts into one data block; a 70000-byte file goes out as 32767, 32767 and
// 4466.
const size_t BLOCK = 32767;

// Accepts decimal digits with an optional leading minus and nothing else: "-1" gives -1, while "",
// "-", "+5" and "12x" are refused. out is written only on success.
bool to_i64(const std::string& w, int64_t& out)
{
    if (w.empty()) return false;
    size_t i = w[0] == '-' ? 1 : 0;
    if (i == w.size()) return false;
    int64_t v = 0;
    for (; i < w.size(); i++) {
        if (w[i] < '0' || w[i] > '9') return false;
        v = v * 10 + (w[i] - '0');
    }
    out = w[0] == '-' ? -v : v;
    return true;
}

std::string hex(const unsigned char d[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// A deadline already passed gives 0; without the comparison the unsigned subtraction would wrap
// round to a huge wait.
int ms_left(uint64_t deadline)
{
    uint64_t now = os_monotonic_ms();
    return now >= deadline ? 0 : (int)(deadline - now);
}

bool is_partial_name(const std::string& n)
{
    // 11 is 8 hex digits plus ".dt", as in "0012ab9f.dt". The length test has to come first,
    // because compare throws when position 8 lies beyond the end.
    if (n.size() != 11 || n.compare(8, 3, ".dt") != 0) return false;
    return std::all_of(n.begin(), n.begin() + 8, [](char c) { return std::isxdigit((unsigned char)c); });
}

} // namespace

bool parse_wire(const std::string& text, wire_file& out)
{
    std::vector<std::string> w = peer::words(text);
    if (w.size() < 3) return false;
    // Clears what an earlier parse left, so that three words such as "a.zip 100 5" leave offset at
    // -1, which take_file treats like an announced -1.
    out = wire_file{};
    out.name = w[0];
    if (!to_i64(w[1], out.size) || !to_i64(w[2], out.time)) return false;
    if (w.size() > 3 && !to_i64(w[3], out.offset)) return false;
    return true;
}

std::string wire_text(const std::string& name, int64_t size, int64_t time)
{
    return name + " " + std::to_string(size) + " " + std::to_string(time);
}

std::string md5_hex(const std::string& bytes)
{
    unsigned char d[16];
    md5(bytes.data(), bytes.size(), d);
    return hex(d);
}

std::string md5_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    md5_ctx ctx;
    md5_init(&ctx);
    std::vector<char> buf(1 << 20);
    while (in) {
        in.read(buf.data(), (std::streamsize)buf.size());
        // The last read usually comes up short and sets the stream's fail state, yet its bytes
        // count: gcount is looked at before the loop condition ends things.
        if (in.gcount() > 0) md5_update(&ctx, buf.data(), (size_t)in.gcount());
    }
    unsigned char d[16];
    md5_final(&ctx, d);
    return hex(d);
}

bool make_sparse(const std::string& path, int64_t size)
{
    {
        // The inner scope closes this stream before resize_file, which needs a file that exists
        // and sets its final length.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out) return false;
    }
    std::error_code ec;
    fs::resize_file(path, (uintmax_t)size, ec);
    if (ec) return false;
    // Opening with in as well as out keeps the length just set; out alone would truncate the file
    // to nothing.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    const int64_t step = int64_t(256) << 20;
    for (int64_t at = 0; at < size; at += step) {
        // The mark carries its own position, so a block landing at the wrong place changes the
        // MD5. A 600 MiB file gets marks at 0, 256 MiB and 512 MiB.
        std::string mark = "mark@" + std::to_string(at);
        // A mark that does not fit would make the file longer than size.
        if (at + (int64_t)mark.size() > size) break;
        f.seekp(at);
        f.write(mark.data(), (std::streamsize)mark.size());
    }
    // In a tiny file this overwrites part of the mark: with size 6, "mark@0" becomes "marEND".
    if (size >= 3) {
        f.seekp(size - 3);
        f.write("END", 3);
    }
    return (bool)f;
}

int64_t file_size(const std::string& path)
{
    std::error_code ec;
    uintmax_t n = fs::file_size(path, ec);
    return ec ? -1 : (int64_t)n;
}

int64_t partial_size(const std::string& dir)
{
    int64_t found = -1;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (!is_partial_name(e.path().filename().string())) continue;
        if (found >= 0) return -2;
        // A partial that vanishes between the listing and this call yields -1 and so counts as not
        // found. A directory that cannot be listed also ends in -1.
        found = file_size(e.path().string());
    }
    return found;
}

static bool wait_partial_until(const std::string& dir, int64_t n, int timeout_ms, bool exact)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
        int64_t size = partial_size(dir);
        // The size is looked at before the clock, so a timeout of 0 still gets one look. The codes
        // -1 and -2 satisfy neither test for n >= 0, so waiting for 0 bytes still needs one
        // partial to exist.
        if (exact ? size == n : size >= n) return true;
        if (os_monotonic_ms() >= deadline) return false;
        os_sleep_ms(5); // poll interval
    }
}

bool wait_partial(const std::string& dir, int64_t n, int timeout_ms)
{
    return wait_partial_until(dir, n, timeout_ms, false);
}

bool wait_only_partial(const std::string& dir, int64_t n, int timeout_ms)
{
    return wait_partial_until(dir, n, timeout_ms, true);
}

std::vector<std::string> list_files(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order; sorting lets tests compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

bool wait_path(const std::string& path, bool gone, int timeout_ms)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    // Loops while the path is in the state opposite to the wanted one: missing when gone is false,
    // present when gone is true.
    while (norvd_test::path_exists(path) == gone) {
        if (os_monotonic_ms() >= deadline) return false;
        os_sleep_ms(5); // poll interval
    }
    return true;
}

bool remote::login(const norvd_test::test_daemon& d, const std::string& addrs,
                   const std::string& pwd, const std::string& opt, const char* ver,
                   const char* from)
{
    // Each wait in the login gets the full XFER_WAIT_MS; they share no deadline.
    if (!p.connect(d.port(), XFER_WAIT_MS, from) ||
        p.collect_greeting(XFER_WAIT_MS) != peer_status::ok)
        return false;
    if (!p.send_greeting(addrs, opt, ver) || !p.send_command(M_PWD, pwd)) return false;
    peer_block ok;
    if (p.expect_command(M_OK, ok, XFER_WAIT_MS) != peer_status::ok) return false;
    ok_text = ok.text;
    return true;
}

// One deadline covers the whole call, so a stream of skipped M_NUL and M_EOB lines cannot prolong
// it. A data block is returned too, so the caller has to check out.is_cmd. An M_EOB is only
// counted here; serve sends the reply still owed.
peer_status remote::next_answer(peer_block& out, int timeout_ms)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
        peer_status st = p.recv_block(out, ms_left(deadline));
        if (st != peer_status::ok) return st;
        if (out.is_cmd && out.type == M_NUL) {
            p.nul_lines.push_back(out.text);
            continue;
        }
        if (out.is_cmd && out.type == M_EOB) {
            eobs_in++;
            continue;
        }
        return st;
    }
}

bool remote::send_eob()
{
    eobs_out++;
    return p.send_command(M_EOB, "");
}

bool remote::send_path(const std::string& name, const std::string& path, int64_t mtime,
                       int64_t offset, int64_t until)
{
    int64_t size = file_size(path);
    std::ifstream in(path, std::ios::binary);
    if (size < 0 || !in || offset > size) return false;
    if (!p.send_command(M_FILE, name + " " + std::to_string(size) + " " + std::to_string(mtime) +
                                    " " + std::to_string(offset)))
        return false;
    // With nothing left to send, one empty block still follows the announcement, the counterpart
    // of the block take_file waits for.
    if (offset == size) return p.send_data("");
    in.seekg(offset);
    std::string buf(BLOCK, '\0');
    // until is a position in the file, not a length: offset 20000 and until 50000 send 30000
    // bytes. The announcement above has already given the full size.
    const int64_t end = until >= 0 && until < size ? until : size;
    for (int64_t left = end - offset; left > 0;) {
        size_t n = (size_t)std::min<int64_t>(left, (int64_t)BLOCK);
        in.read(&buf[0], (std::streamsize)n);
        if ((size_t)in.gcount() != n || !p.send_data(buf.substr(0, n))) return false;
        left -= (int64_t)n;
    }
    return true;
}

// A resumed file takes two calls. Holding 1000 bytes of a 5000-byte file announced at -1, the
// first call sends M_GET with 1000 and returns ok without data; when the daemon announces it again
// at 1000, the second call receives the remaining 4000.
peer_status remote::take_file(const peer_block& file_cmd, int timeout_ms)
{
    wire_file f;
    if (!parse_wire(file_cmd.text, f) || f.offset < -1 || f.size < 0) return peer_status::unexpected;
    std::string have;
    auto it = holding.find(f.name);
    // An entry under the file's own name wins over "*".
    if (it == holding.end()) it = holding.find("*");
    if (it != holding.end()) have = it->second;
    const int64_t held = (int64_t)have.size();
    if (f.offset != held) {
        // NR (-1) or another offset than ours: tell it where to go on.
        got_file g;
        g.announced = f;
        g.asked_offset = f.offset == -1;
        pending_asked_.push_back(f.name);
        if (!p.send_command(M_GET, wire_text(f.name, f.size, f.time) + " " + std::to_string(held)))
            return peer_status::error;
        return peer_status::ok;
    }
    got_file g;
    g.announced = f;
    for (const std::string& n : pending_asked_)
        if (n == f.name) g.asked_offset = true;
    md5_ctx ctx;
    md5_init(&ctx);
    // The held bytes go into the hash first, so the digest covers the whole file, not just the
    // part that arrives.
    md5_update(&ctx, have.data(), have.size());
    if (!hash_only) g.content = have;
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    int64_t left = f.size - f.offset;
    bool first = true;
    // first demands at least one data block even when no bytes are missing, as for an empty file;
    // otherwise that block would reach serve and count as stray.
    while (left > 0 || first) {
        peer_block b;
        peer_status st = p.recv_block(b, ms_left(deadline));
        if (st != peer_status::ok) return st;
        // Commands may come between data blocks; they are recorded and neither end the file nor
        // extend the deadline.
        if (b.is_cmd) {
            if (b.type == M_EOB) eobs_in++;
            else if (b.type == M_NUL) p.nul_lines.push_back(b.text);
            else answers.push_back(b);
            continue;
        }
        first = false;
        if ((int64_t)b.text.size() > left) return peer_status::unexpected;
        left -= (int64_t)b.text.size();
        md5_update(&ctx, b.text.data(), b.text.size());
        if (!hash_only) g.content += b.text;
        deadline = os_monotonic_ms() + (uint64_t)timeout_ms; // per block
    }
    unsigned char d[16];
    md5_final(&ctx, d);
    g.md5 = hex(d);
    got.push_back(g);
    // Only the entry under this name goes; a "*" entry stays and applies to the next file as well.
    holding.erase(f.name);
    if (answer_got && !p.send_command(M_GOT, wire_text(f.name, f.size, f.time)))
        return peer_status::error;
    return peer_status::ok;
}

// Runs until something other than ok turns up, so even a normal end of session is reported as
// recv_block's status. timeout_ms applies to each block, not to the whole session.
peer_status remote::serve(int timeout_ms)
{
    for (;;) {
        // The daemon opened a batch we have not ended yet.
        if (eobs_in > eobs_out && !send_eob()) return peer_status::error;
        peer_block b;
        peer_status st = p.recv_block(b, timeout_ms);
        if (st != peer_status::ok) return st;
        if (!b.is_cmd) {
            stray_data++;
            continue;
        }
        if (b.type == M_NUL) {
            p.nul_lines.push_back(b.text);
        } else if (b.type == M_EOB) {
            eobs_in++;
        } else if (b.type == M_FILE) {
            st = take_file(b, timeout_ms);
            if (st != peer_status::ok) return st;
        } else {
            answers.push_back(b);
        }
    }
}

peer_status remote::finish(int timeout_ms)
{
    // Counting this marker first means the daemon's first M_EOB evens the totals and gets no
    // reply; its second one does.
    if (!send_eob()) return peer_status::error;
    return serve(timeout_ms);
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat quickly,
        // the lowest byte every 256 steps.
        c = (char)(x >> 24);
    }
    return s;
}

} // namespace xfer_test
