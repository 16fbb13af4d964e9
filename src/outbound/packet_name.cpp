// Remembered wire names of queued mail packets: a small file beside the
// packet ("<packet>.wn") with the eight hex digits and ".pkt".
#include "outbound/packet_name.h"

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "platform/fs.h"
#include "util/files.h"
#include "util/misc.h"

namespace {

const size_t NAME_LEN = 12; // 8 hex digits, ".pkt"

bool valid_name(const char* p, size_t n)
{
    if (n != NAME_LEN) return false;
    for (size_t i = 0; i < 8; i++)
        if (!std::isxdigit((unsigned char)p[i])) return false;
    return p[8] == '.' && p[9] == 'p' && p[10] == 'k' && p[11] == 't';
}

} // namespace

std::string packet_name_path(const std::string& packet_path) { return packet_path + ".wn"; }

std::string packet_wire_name(const std::string& packet_path)
{
    std::string side = packet_name_path(packet_path);
    os_file f = os_open(side.c_str(), OS_O_RDONLY);
    if (f != OS_BAD_FILE) {
        char buf[NAME_LEN + 2];
        int64_t n = os_read(f, buf, sizeof buf);
        os_close(f);
        size_t len = n > 0 ? (size_t)n : 0;
        if (len && buf[len - 1] == '\n') len--;
        if (valid_name(buf, len)) return std::string(buf, len);
    }
    std::string name = random_file_name("pkt");
    f = open_own_file(side.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    if (f != OS_BAD_FILE) {
        std::string line = name + "\n";
        bool ok = os_write_all(f, line.data(), line.size());
        os_close(f);
        if (!ok) os_unlink(side.c_str());
    }
    return name;
}

void packet_name_forget(const std::string& packet_path)
{
    os_stat_info st;
    if (os_stat(packet_path.c_str(), &st)) return; // still queued: keep its name
    os_unlink(packet_name_path(packet_path).c_str());
}
