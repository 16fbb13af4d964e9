// File boxes of a node: its own outbox, the brakebox directories by
// flavour and the filebox directories under the long and the short box
// name. Every plain file in them is sent to the node and deleted once sent.
#include "outbound/boxes.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

namespace {

struct box_file {
    std::string path;
    int cls;          // packets, arcmail, other files, tic files
    int64_t mtime;
};

int file_class(const char* path)
{
    if (is_pkt(path)) return 0;
    if (is_arcmail(path)) return 1;
    if (is_tic(path)) return 3;
    return 2;
}

void scan_box(scan_consumer& to, const std::string& dir, const ftn_addr* a, char flavour,
              bool removable, config* cfg)
{
    dir_stream* d = dir_open(dir.c_str());
    if (!d) return;
    std::vector<box_file> files;
    while (dir_read(d)) {
        if (d->name[0] == '.') continue;
        std::string path = dir + PATH_SEP + d->name;
        os_stat_info st;
        if (!os_stat(path.c_str(), &st) || st.is_dir) continue;
        files.push_back({path, file_class(path.c_str()), st.mtime});
    }
    dir_close(d);
    if (files.empty()) {
        if (removable) {
            if (os_rmdir(dir.c_str()))
                Log(3, "Empty filebox %s deleted", dir.c_str());
            else
                Log(1, "Cannot delete empty filebox %s: %s", dir.c_str(), error_text(os_errno()));
        }
        return;
    }
    std::stable_sort(files.begin(), files.end(), [](const box_file& x, const box_file& y) {
        return x.cls != y.cls ? x.cls < y.cls : x.mtime < y.mtime;
    });
    // Each file goes to the head, so the last in order is added first.
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        to.file(it->path.c_str(), a, flavour, 'd', 0, cfg);
}

std::string numbered(const ftn_addr* a)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", (unsigned)a->zone, (unsigned)a->net,
             (unsigned)a->node, (unsigned)a->point);
    return buf;
}

void scan_boxes_of(scan_consumer& to, const ftn_addr* a, config* cfg)
{
    ftn_node* n = node_get(cfg, a);
    if (!n || (n->obox.empty() && !cfg->filebox[0] && !cfg->brakebox[0])) return;
    if (!n->obox.empty()) scan_box(to, n->obox, a, n->obox_flvr, false, cfg);
    bool removable = cfg->deletebox != 0;
    if (cfg->brakebox[0]) {
        static const struct {
            const char* name;
            char flavour;
        } brakes[] = {{"Immediate", 'i'}, {"Crash", 'c'}, {"Direct", 'd'},
                      {"Normal", 'f'}, {"Hold", 'h'}};
        std::string prefix = std::string(cfg->brakebox) + PATH_SEP + a->domain + "." +
                             numbered(a) + ".";
        for (const auto& b : brakes) scan_box(to, prefix + b.name, a, b.flavour, removable, cfg);
    }
    if (cfg->filebox[0]) {
        std::string root = std::string(cfg->filebox) + PATH_SEP;
        char short_name[16];
        box_short_name(short_name, a);
        scan_box(to, root + numbered(a), a, 'f', removable, cfg);
        scan_box(to, root + numbered(a) + ".H", a, 'h', removable, cfg);
        scan_box(to, root + short_name, a, 'f', removable, cfg);
        scan_box(to, root + short_name + "H", a, 'h', removable, cfg);
    }
}

// Base-32 digits of v, most significant first; the leading one takes
// whatever is left, and a value past 'V' is written 'Z'.
void put_digits(char* out, uint32_t v, int n)
{
    for (int i = n - 1; i >= 0; i--) {
        uint32_t digit = v;
        for (int k = 0; k < i; k++) digit /= 32;
        if (i != n - 1) digit %= 32;
        out[n - 1 - i] = digit < 10 ? (char)('0' + digit) : digit < 32 ? (char)('A' + digit - 10) : 'Z';
    }
}

} // namespace

char* box_short_name(char* buf, const ftn_addr* a)
{
    put_digits(buf, (uint32_t)a->zone, 2);
    put_digits(buf + 2, (uint32_t)a->net, 3);
    put_digits(buf + 5, (uint32_t)a->node, 3);
    buf[8] = '.';
    put_digits(buf + 9, (uint32_t)a->point, 2);
    buf[11] = 0;
    return buf;
}

void outbound_scan_boxes(scan_consumer& to, const ftn_addr* addrs, int count, config* cfg)
{
    for (int i = 0; i < count; i++) scan_boxes_of(to, &addrs[i], cfg);
}
