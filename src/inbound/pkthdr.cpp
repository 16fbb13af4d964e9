// The packet-header check: the origin address in a received packet's
// header must be one of the addresses the remote presented, else the
// packet is stored under the configured "bad" extension.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "inbound/inbound.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/str.h"

namespace {

enum { PKT_HEADER_SIZE = 54 };

int16_t le16(const unsigned char* h, int off) { return (int16_t)(h[off] | (h[off + 1] << 8)); }

// Whether the configured session types ask for a check of this session.
bool types_ask_check(int types, bool secure, bool listed) {
    int kind = (listed ? ATYPE_LISTED : ATYPE_UNLISTED) | (secure ? ATYPE_SECURE : ATYPE_UNSECURE);
    return (types & kind) != 0;
}

// Replaces the extension of the file name in final_path by ext, kept to
// the length of the old one.
void mark_bad(char* final_path, const std::string& ext) {
    char* name = final_path;
    if (const char* sep = last_slash(final_path)) name = final_path + (sep - final_path) + 1;
    char* dot = strrchr(name, '.');
    if (!dot) return;
    size_t old_len = strlen(dot + 1);
    std::string repl = ext.substr(0, old_len);
    memcpy(dot + 1, repl.c_str(), repl.size() + 1);
}

// 1 when the header's origin is one of addrs; 0 with the reason logged.
int check_header(int count, const ftn_addr* addrs, const char* name, const char* data_path) {
    FILE* f = fopen(data_path, "rb");
    if (!f) {
        Log(1, "can't open file %s: %s, header check failed for %s", data_path,
            error_text(os_errno()), str_printable(name).c_str());
        return 0;
    }
    unsigned char h[PKT_HEADER_SIZE];
    size_t got = fread(h, 1, sizeof h, f);
    bool failed = ferror(f) != 0;
    int err = os_errno();
    fclose(f);
    if (got < sizeof h) {
        Log(1, "file %s read error: %s, header check failed for %s", data_path,
            failed ? error_text(err) : "unexpected end of file", str_printable(name).c_str());
        return 0;
    }
    int version = h[18] | (h[19] << 8);
    if (version != 2) {
        Log(1, "pkt %s version is %d, expected 2; header check failed", str_printable(name).c_str(),
            version);
        return 0;
    }
    int node = le16(h, 0), net = le16(h, 20), zone = -1, point = -1;
    if (h[24] == 0x29 || h[24] == 0x35) {
        zone = le16(h, 34);
    } else if (h[44] & 0x01) {
        // Type 2+: the capability word's lowest bit; its byte-swapped copy
        // confirms a point address whose net is the auxiliary net.
        zone = le16(h, 46);
        point = le16(h, 50);
        if (h[44] == h[41] && h[45] == h[40] && point != 0 && net == -1) net = le16(h, 38);
    }
    Log(5, "pkt addr is %d:%d/%d.%d for %s", zone, net, node, point, str_printable(name).c_str());
    for (int i = 0; i < count; ++i) {
        const ftn_addr& a = addrs[i];
        if (a.node == node && (zone < 0 || a.zone == zone) && (net < 0 || a.net == net) &&
            (point < 0 || a.point == point))
            return 1;
    }
    Log(1, "bad pkt addr: %d:%d/%d.%d (file %s)", zone, net, node, point,
        str_printable(name).c_str());
    return 0;
}

} // namespace

int verify_packet_header(int count, const ftn_addr* addrs, const char* name,
                         const char* data_path, char* final_path, config* cfg) {
    if (cfg->pkthdr_badext.empty()) return 1;
    bool hc = false, secure = false, listed = false;
    for (int i = 0; i < count; ++i) {
        ftn_node* n = node_get(cfg, &addrs[i]);
        if (!n) continue;
        if (n->HC == -1) return 1;
        if (n->HC == 1) hc = true;
        if (strcmp(n->pwd, "-") != 0) secure = true;
        if (n->addr.zone > 0) listed = true;
    }
    if (!hc && !types_ask_check(cfg->check_pkthdr, secure, listed)) return 1;
    if (check_header(count, addrs, name, data_path)) return 1;
    mark_bad(final_path, cfg->pkthdr_badext);
    return 0;
}
