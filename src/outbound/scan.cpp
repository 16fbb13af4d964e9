// The outbound scan: BSO and ASO directory layouts read into queue items
// (or node marks), the marking scan over every domain, and a session's
// scan for the remote's addresses. The marking scan runs over the whole
// tree every few seconds, so names are checked before anything else is
// done for an entry: most entries of a busy outbound are skipped by name.
#include "outbound/scan.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/boxes.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/str.h"

namespace {

// What an extension makes of a file.
enum class ext_class { nothing, mail, request, hold, flow, status };

ext_class classify(const char* ext)
{
    char a = ext[0], b = (char)tolower((unsigned char)ext[1]),
         c = (char)tolower((unsigned char)ext[2]);
    if (a && strchr("icdohICDOH", a) && b == 'u' && c == 't') return ext_class::mail;
    if (!str_icmp(ext, "req")) return ext_class::request;
    if (!str_icmp(ext, "hld")) return ext_class::hold;
    if (a && strchr("icdfhICDFH", a) && b == 'l' && c == 'o') return ext_class::flow;
    if (!str_icmp(ext, "stc")) return ext_class::status;
    return ext_class::nothing;
}

bool is_flag_ext(const char* ext) { return !str_icmp(ext, "bsy") || !str_icmp(ext, "csy"); }

bool complete(const ftn_addr* a)
{
    return a->domain[0] && a->zone != -1 && a->net != -1 && a->node != -1 && a->point != -1;
}

bool known_node(const ftn_addr* a, config* cfg) { return node_get(cfg, a) != nullptr; }

bool is_shared(const ftn_addr* a, const config* cfg)
{
    for (const share_group& g : cfg->share)
        if (!addr_compare(&g.shared, a)) return true;
    return false;
}

// Whether the file of an address that may be unknown is taken. Marking
// looks the node up itself and marks nothing for an unknown one, so the
// look-up here is needed only where more than that node could be touched.
bool take_unknown(queue_item* q, ext_class cls, const ftn_addr* cand, config* cfg)
{
    if (q == MARK_NODES && cls != ext_class::hold && !is_shared(cand, cfg)) return true;
    return known_node(cand, cfg);
}

queue_item* add_classified(queue_item* q, ext_class cls, const char* ext, const char* path,
                           const ftn_addr* a, config* cfg)
{
    switch (cls) {
    case ext_class::mail: return queue_add_file(q, path, a, ext[0], 'd', 'm', cfg);
    case ext_class::request: return queue_add_file(q, path, a, 'h', 's', 'r', cfg);
    case ext_class::hold: read_hold(a, path, cfg); return q;
    case ext_class::flow: return queue_add_file(q, path, a, ext[0], 'd', 'l', cfg);
    case ext_class::status: return queue_add_file(q, path, a, 'h', 0, 's', cfg);
    case ext_class::nothing: return q;
    }
    return q;
}

std::string join(const char* dir, const char* name)
{
    std::string p = dir;
    p += PATH_SEP;
    p += name;
    return p;
}

// An address part: digits only, at most FTN_PART_MAX; moves *p past them.
bool read_uint(const char** p, int32_t* out)
{
    const char* s = *p;
    if (!isdigit((unsigned char)*s)) return false;
    int64_t v = 0;
    while (isdigit((unsigned char)*s)) {
        v = v * 10 + (*s++ - '0');
        if (v > FTN_PART_MAX) return false;
    }
    *out = (int32_t)v;
    *p = s;
    return true;
}

queue_item* scan_aso_entry(queue_item* q, const char* dir, const char* name,
                           const ftn_addr* tmpl, config* cfg)
{
    for (const char* p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && !ispunct((unsigned char)*p)) return q;
    int32_t v[4];
    const char* p = name;
    for (int i = 0; i < 4; i++) {
        if (!read_uint(&p, &v[i]) || *p != '.') return q;
        p++;
    }
    const char* ext = p;
    if (strlen(ext) != 3) return q;
    ftn_addr cand = *tmpl;
    int32_t* parts[4] = {&cand.zone, &cand.net, &cand.node, &cand.point};
    for (int i = 0; i < 4; i++) {
        if (*parts[i] != -1 && *parts[i] != v[i]) return q;
        *parts[i] = v[i];
    }
    std::string path = join(dir, name);
    if (is_flag_ext(ext)) bsy_check_old(&cand, path.c_str(), cfg);
    ext_class cls = classify(ext);
    if (cls == ext_class::nothing) return q;
    if (!complete(tmpl) && !take_unknown(q, cls, &cand, cfg)) return q;
    return add_classified(q, cls, ext, path.c_str(), &cand, cfg);
}

queue_item* scan_bso_entry(queue_item* q, const char* dir, const char* name,
                           const ftn_addr* tmpl, config* cfg)
{
    if (strlen(name) != 12 || name[8] != '.') return q;
    for (int i = 0; i < 8; i++)
        if (!isxdigit((unsigned char)name[i])) return q;
    const char* ext = name + 9;
    if (strchr(ext, '.')) return q;
    uint32_t digits = (uint32_t)strtoul(std::string(name, 8).c_str(), nullptr, 16);
    ftn_addr cand = *tmpl;
    if (tmpl->node != -1 && tmpl->point != 0) {
        // A point directory: the digits are the point. One that does not
        // fit a point number names nothing this program could address.
        if (digits > FTN_PART_MAX) return q;
        cand.point = (int32_t)digits;
    } else {
        cand.net = (int32_t)(digits >> 16);
        cand.node = (int32_t)(digits & 0xffff);
    }
    if (tmpl->node != -1 && tmpl->point != -1 && addr_compare(&cand, tmpl)) return q;
    std::string path = join(dir, name);
    if (!str_icmp(ext, "pnt") && cand.point == -1) {
        os_stat_info st;
        if (os_stat(path.c_str(), &st) && st.is_dir)
            q = outbound_scan_dir(q, path.c_str(), &cand, cfg);
        return q;
    }
    if (cand.point == -1) cand.point = 0;
    if (is_flag_ext(ext)) bsy_check_old(&cand, path.c_str(), cfg);
    ext_class cls = classify(ext);
    if (cls == ext_class::nothing) return q;
    if (!cfg->havedefnode && !complete(tmpl) && !take_unknown(q, cls, &cand, cfg)) return q;
    return add_classified(q, cls, ext, path.c_str(), &cand, cfg);
}

bool has_prefix_nocase(const char* name, const std::string& prefix)
{
    for (size_t i = 0; i < prefix.size(); i++)
        if (tolower((unsigned char)name[i]) != tolower((unsigned char)prefix[i])) return false;
    return true;
}

struct box_nodes {
    std::vector<ftn_addr> addrs;
    bool all;   // filebox or brakebox: every node may have boxes
};

int collect_box_node(ftn_node* n, void* arg)
{
    auto* b = static_cast<box_nodes*>(arg);
    if (b->all || !n->obox.empty()) b->addrs.push_back(n->addr);
    return 0;
}

// One outbound directory listed once for a whole session scan, with its
// names indexed by the address they can belong to. The index only narrows
// the names down; each is still taken through the same entry check.
struct listing {
    bool opened = false;
    std::string error;  // the reason the directory could not be listed
    std::vector<std::string> names;
    std::map<std::vector<int64_t>, std::vector<size_t>> by_key;
};

// The address a name can be for, as far as its name says: the BSO digits,
// or ASO's four numbers. False for a name no complete address takes.
bool name_key(const char* name, bool aso, std::vector<int64_t>* key)
{
    if (aso) {
        key->clear();
        const char* p = name;
        for (int i = 0; i < 4; i++) {
            int32_t v;
            if (!read_uint(&p, &v) || *p != '.') return false;
            key->push_back(v);
            p++;
        }
        return true;
    }
    if (strlen(name) != 12 || name[8] != '.') return false;
    for (int i = 0; i < 8; i++)
        if (!isxdigit((unsigned char)name[i])) return false;
    *key = {(int64_t)strtoul(std::string(name, 8).c_str(), nullptr, 16)};
    return true;
}

// The key of the names a complete address takes in its own directory.
std::vector<int64_t> addr_key(const ftn_addr* a, bool aso)
{
    if (aso) return {a->zone, a->net, a->node, a->point};
    if (a->point != 0) return {(int64_t)(uint32_t)a->point};
    return {(int64_t)(((uint32_t)a->net << 16) | ((uint32_t)a->node & 0xffff))};
}

listing read_listing(const char* dir, bool aso)
{
    listing l;
    dir_stream* d = dir_open(dir);
    if (!d) {
        l.error = error_text(os_errno());
        return l;
    }
    l.opened = true;
    std::vector<int64_t> key;
    while (dir_read(d)) {
        l.names.emplace_back(d->name);
        if (name_key(d->name, aso, &key)) l.by_key[key].push_back(l.names.size() - 1);
    }
    dir_close(d);
    return l;
}

queue_item* scan_entry(queue_item* q, const char* dir, const char* name, const ftn_addr* tmpl,
                       config* cfg)
{
    return cfg->aso ? scan_aso_entry(q, dir, name, tmpl, cfg)
                    : scan_bso_entry(q, dir, name, tmpl, cfg);
}

} // namespace

queue_item* outbound_scan_dir(queue_item* q, const char* dir, const ftn_addr* tmpl,
                              config* cfg)
{
    dir_stream* d = dir_open(dir);
    if (!d) {
        Log(1, "cannot opendir %s: %s", dir, error_text(os_errno()));
        return q;
    }
    while (dir_read(d)) q = scan_entry(q, dir, d->name, tmpl, cfg);
    dir_close(d);
    return q;
}

void outbound_scan_all(config* cfg)
{
    for (const ftn_domain& dom : cfg->domains) {
        if (dom.alias_for != -1) continue;
        std::string parent = dom.path;
        if (parent.empty() || parent.back() == ':') parent += PATH_SEP;
        dir_stream* d = dir_open(parent.c_str());
        if (!d) {
            Log(1, "cannot opendir %s: %s", parent.c_str(), error_text(os_errno()));
            continue;
        }
        // Collected first: the scan of one entry may take long and the
        // listing of the parent is best kept short.
        std::vector<std::pair<std::string, int32_t>> dirs;
        while (dir_read(d)) {
            const char* name = d->name;
            if (strlen(name) < dom.dir.size() || !has_prefix_nocase(name, dom.dir)) continue;
            const char* rest = name + dom.dir.size();
            if (*rest && !(rest[0] == '.' && isxdigit((unsigned char)rest[1]))) continue;
            // A zone beyond the range is no zone this program could address.
            long long zone = cfg->aso ? -1
                             : !*rest ? dom.defzone
                                      : strtoll(rest + 1, nullptr, 16);
            if (zone > FTN_PART_MAX) continue;
            // The default zone's directory is scanned under its plain name.
            if (*rest && zone == dom.defzone) continue;
            dirs.emplace_back(name, (int32_t)zone);
        }
        dir_close(d);
        for (const auto& [name, zone] : dirs) {
            ftn_addr tmpl;
            addr_clear(&tmpl);
            str_copy_n(tmpl.domain, dom.name, sizeof tmpl.domain);
            tmpl.zone = zone;
            std::string path = parent.back() == PATH_SEP ? parent + name : join(parent.c_str(), name.c_str());
            outbound_scan_dir(MARK_NODES, path.c_str(), &tmpl, cfg);
        }
    }
    // node_foreach holds node_lock around its callback, and the box scan
    // looks nodes up, so the addresses are taken first; nodes that can
    // have no box are left out.
    box_nodes nodes{{}, cfg->filebox[0] || cfg->brakebox[0]};
    node_foreach(cfg, collect_box_node, &nodes);
    for (const ftn_addr& a : nodes.addrs) outbound_scan_boxes(MARK_NODES, &a, 1, cfg);
}

queue_item* outbound_scan_addrs(queue_item* q, const ftn_addr* addrs, int count,
                                bool outgoing, config* cfg)
{
    // A remote may present thousands of addresses, most of them in one
    // directory: each directory is listed once, and each address takes the
    // names that can be its own, in the order the listing gave them.
    std::map<std::string, listing> listed;
    for (int i = 0; i < count; i++) {
        if (cfg->send_if_pwd && !outgoing) {
            ftn_node* n = node_get(cfg, &addrs[i]);
            if (!n || !strcmp(n->pwd, "-")) continue;
        }
        char base[PATH_BUF];
        addr_outbound_base(base, &addrs[i], cfg);
        if (!base[0]) continue;
        const char* cut = last_slash(base);
        std::string dir = !cut ? std::string(".") : cut == base ? std::string(1, PATH_SEP)
                                                                : std::string(base, cut - base);
        auto it = listed.find(dir);
        if (it == listed.end()) it = listed.emplace(dir, read_listing(dir.c_str(), cfg->aso)).first;
        const listing& l = it->second;
        if (!l.opened) {
            Log(1, "cannot opendir %s: %s", dir.c_str(), l.error.c_str());
            continue;
        }
        if (!complete(&addrs[i])) {
            for (const std::string& name : l.names)
                q = scan_entry(q, dir.c_str(), name.c_str(), &addrs[i], cfg);
            continue;
        }
        auto names = l.by_key.find(addr_key(&addrs[i], cfg->aso));
        if (names == l.by_key.end()) continue;
        for (size_t n : names->second)
            q = scan_entry(q, dir.c_str(), l.names[n].c_str(), &addrs[i], cfg);
    }
    return outbound_scan_boxes(q, addrs, count, cfg);
}
