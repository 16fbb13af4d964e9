// The outbound scan: BSO and ASO directory layouts read for a consumer (a
// queue, or the node marks), the marking scan over every domain, and a session's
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
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/boxes.h"
#include "outbound/bsy.h"
#include "outbound/hold.h"
#include "platform/fs.h"
#include "platform/sem.h"
#include "platform/sys.h"
#include "util/number.h"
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

// Whether the file of an address that may be unknown is taken. A consumer
// that drops unknown addresses itself needs no look-up here, unless more
// than that node could be touched: a hold file is read here, and a shared
// address reaches other nodes.
bool take_unknown(const scan_consumer& to, ext_class cls, const ftn_addr* cand, config* cfg)
{
    if (to.drops_unknown() && cls != ext_class::hold && !is_shared(cand, cfg)) return true;
    return known_node(cand, cfg);
}

void add_classified(scan_consumer& to, ext_class cls, const char* ext, const char* path,
                    const ftn_addr* a, config* cfg)
{
    switch (cls) {
    case ext_class::mail: to.file(path, a, ext[0], 'd', 'm', cfg); return;
    case ext_class::request: to.file(path, a, 'h', 's', 'r', cfg); return;
    case ext_class::hold: read_hold(a, path, cfg); return;
    case ext_class::flow: to.file(path, a, ext[0], 'd', 'l', cfg); return;
    case ext_class::status: to.file(path, a, 'h', 0, 's', cfg); return;
    case ext_class::nothing: return;
    }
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
    while (isdigit((unsigned char)*s)) s++;
    auto v = parse_decimal(std::string_view(*p, (size_t)(s - *p)), 0, FTN_PART_MAX);
    if (!v) return false;
    *out = (int32_t)*v;
    *p = s;
    return true;
}

void scan_aso_entry(scan_consumer& to, const char* dir, const char* name, const ftn_addr* tmpl,
                    config* cfg)
{
    for (const char* p = name; *p; p++)
        if (!isalnum((unsigned char)*p) && !ispunct((unsigned char)*p)) return;
    int32_t v[4];
    const char* p = name;
    for (int i = 0; i < 4; i++) {
        if (!read_uint(&p, &v[i]) || *p != '.') return;
        p++;
    }
    const char* ext = p;
    if (strlen(ext) != 3) return;
    ftn_addr cand = *tmpl;
    int32_t* parts[4] = {&cand.zone, &cand.net, &cand.node, &cand.point};
    for (int i = 0; i < 4; i++) {
        if (*parts[i] != -1 && *parts[i] != v[i]) return;
        *parts[i] = v[i];
    }
    std::string path = join(dir, name);
    if (is_flag_ext(ext)) bsy_check_old(&cand, path.c_str(), cfg);
    ext_class cls = classify(ext);
    if (cls == ext_class::nothing) return;
    if (!complete(tmpl) && !take_unknown(to, cls, &cand, cfg)) return;
    add_classified(to, cls, ext, path.c_str(), &cand, cfg);
}

void scan_bso_entry(scan_consumer& to, const char* dir, const char* name, const ftn_addr* tmpl,
                    config* cfg)
{
    if (strlen(name) != 12 || name[8] != '.') return;
    for (int i = 0; i < 8; i++)
        if (!isxdigit((unsigned char)name[i])) return;
    const char* ext = name + 9;
    if (strchr(ext, '.')) return;
    uint32_t digits = (uint32_t)*parse_hex(std::string_view(name, 8), UINT32_MAX);
    ftn_addr cand = *tmpl;
    if (tmpl->node != -1 && tmpl->point != 0) {
        // A point directory: the digits are the point. One that does not
        // fit a point number names nothing this program could address.
        if (digits > FTN_PART_MAX) return;
        cand.point = (int32_t)digits;
    } else {
        cand.net = (int32_t)(digits >> 16);
        cand.node = (int32_t)(digits & 0xffff);
    }
    if (tmpl->node != -1 && tmpl->point != -1 && addr_compare(&cand, tmpl)) return;
    std::string path = join(dir, name);
    if (!str_icmp(ext, "pnt") && cand.point == -1) {
        os_stat_info st;
        if (os_stat(path.c_str(), &st) && st.is_dir)
            outbound_scan_dir(to, path.c_str(), &cand, cfg);
        return;
    }
    if (cand.point == -1) cand.point = 0;
    if (is_flag_ext(ext)) bsy_check_old(&cand, path.c_str(), cfg);
    ext_class cls = classify(ext);
    if (cls == ext_class::nothing) return;
    if (!cfg->havedefnode && !complete(tmpl) && !take_unknown(to, cls, &cand, cfg)) return;
    add_classified(to, cls, ext, path.c_str(), &cand, cfg);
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
    *key = {(int64_t)*parse_hex(std::string_view(name, 8), UINT32_MAX)};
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

void scan_entry(scan_consumer& to, const char* dir, const char* name, const ftn_addr* tmpl,
                config* cfg)
{
    if (cfg->aso)
        scan_aso_entry(to, dir, name, tmpl, cfg);
    else
        scan_bso_entry(to, dir, name, tmpl, cfg);
}

// Marks the node of address; through the share entries also every node
// that shares it. `seen` holds the addresses marked so far in this call,
// so that shares naming each other cannot recurse without end.
void mark_node(const ftn_addr* address, char flavour, char kind, config* cfg)
{
    ftn_node* n = node_get(cfg, address);
    if (!n) return;
    if (kind == 'm')
        n->mail_flavour = flavour_better(n->mail_flavour, flavour);
    else
        n->files_flavour = flavour_better(n->files_flavour, flavour);
}

void mark_sharing_nodes(const ftn_addr* address, char flavour, char kind, config* cfg,
                        std::vector<ftn_addr>& seen)
{
    for (const ftn_addr& a : seen)
        if (!addr_compare(&a, address)) return;
    seen.push_back(*address);
    for (const share_group& g : cfg->share) {
        if (addr_compare(&g.shared, address)) continue;
        for (const ftn_addr& m : g.members) mark_sharing_nodes(&m, flavour, kind, cfg, seen);
    }
    mark_node(address, flavour, kind, cfg);
}

// Up to this many addresses a session looks for each one's own names in
// the outbound directly; beyond it one listing of each directory is
// cheaper than the look-ups.
constexpr int DIRECT_SCAN_MAX = 32;

// Every name the scan takes for the base name stem (the last part of the
// outbound base, "0064000a" or "2.100.10.0"): the hex digits in small or
// capital letters, the extension's fixed letters likewise; a flavour
// letter keeps its own case, which is its meaning.
std::vector<std::string> own_names(const std::string& stem)
{
    std::vector<std::string> stems{stem};
    std::string upper = stem;
    for (char& c : upper) c = (char)toupper((unsigned char)c);
    if (upper != stem) stems.push_back(upper);
    struct form {
        const char* letters; // the first letter of the extension, or "" for a fixed one
        const char* rest;
    };
    static const form forms[] = {
        {"icdohICDOH", "ut"}, {"icdfhICDFH", "lo"}, {"", "req"}, {"", "hld"},
        {"", "stc"},          {"", "bsy"},          {"", "csy"},
    };
    std::vector<std::string> names;
    for (const std::string& s : stems)
        for (const form& f : forms)
            for (bool caps : {false, true}) {
                std::string rest = f.rest;
                if (caps)
                    for (char& c : rest) c = (char)toupper((unsigned char)c);
                if (!*f.letters) {
                    names.push_back(s + "." + rest);
                    continue;
                }
                for (const char* l = f.letters; *l; l++) names.push_back(s + "." + *l + rest);
            }
    return names;
}

// The entries of dir that are one complete address's own, found by name.
// A name found under two spellings (a file system that ignores case) is
// taken once, as the directory spells it.
void scan_own_names(scan_consumer& to, const std::string& dir, const std::string& stem,
                    const ftn_addr* a, config* cfg)
{
    std::vector<std::string> taken;
    char stored[PATH_BUF];
    for (const std::string& name : own_names(stem)) {
        std::string path = join(dir.c_str(), name.c_str());
        if (!os_stored_name(path.c_str(), stored, sizeof stored)) continue;
        bool seen = false;
        for (const std::string& t : taken) seen = seen || t == stored;
        if (seen) continue;
        taken.emplace_back(stored);
        scan_entry(to, dir.c_str(), stored, a, cfg);
    }
}

} // namespace

void node_marker::file(const char*, const ftn_addr* address, char flavour, char, char kind,
                       config* cfg)
{
    if (!address) return;
    if (cfg->share.empty()) {
        mark_node(address, flavour, kind, cfg);
        return;
    }
    std::vector<ftn_addr> seen;
    mark_sharing_nodes(address, flavour, kind, cfg, seen);
}

void clear_node_marks(config* cfg)
{
    node_list_guard g;
    for (ftn_node* n : cfg->nodes) {
        n->mail_flavour = 0;
        n->files_flavour = 0;
        n->hold_until = 0;
        n->busy = 0;
    }
}

void outbound_scan_dir(scan_consumer& to, const char* dir, const ftn_addr* tmpl, config* cfg)
{
    dir_stream* d = dir_open(dir);
    if (!d) {
        Log(1, "cannot opendir %s: %s", dir, error_text(os_errno()));
        return;
    }
    while (dir_read(d)) scan_entry(to, dir, d->name, tmpl, cfg);
    dir_close(d);
}

void outbound_scan_all(config* cfg)
{
    node_marker marks;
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
            // A zone's directory is the base name and the zone in hex, and
            // nothing more: "outbound.002.old" is no zone's, nor is a zone
            // beyond the range this program can address.
            auto hex_zone = *rest ? parse_hex(rest + 1, FTN_PART_MAX) : std::nullopt;
            if (*rest && !hex_zone) continue;
            int32_t zone = cfg->aso ? -1 : !*rest ? dom.defzone : (int32_t)*hex_zone;
            // The default zone's directory is scanned under its plain name.
            if (*rest && zone == dom.defzone) continue;
            dirs.emplace_back(name, zone);
        }
        dir_close(d);
        for (const auto& [name, zone] : dirs) {
            ftn_addr tmpl;
            addr_clear(&tmpl);
            str_copy_n(tmpl.domain, dom.name, sizeof tmpl.domain);
            tmpl.zone = zone;
            std::string path = parent.back() == PATH_SEP ? parent + name : join(parent.c_str(), name.c_str());
            outbound_scan_dir(marks, path.c_str(), &tmpl, cfg);
        }
    }
    // node_foreach holds node_lock around its callback, and the box scan
    // looks nodes up, so the addresses are taken first; nodes that can
    // have no box are left out.
    box_nodes nodes{{}, cfg->filebox[0] || cfg->brakebox[0]};
    node_foreach(cfg, collect_box_node, &nodes);
    for (const ftn_addr& a : nodes.addrs) outbound_scan_boxes(marks, &a, 1, cfg);
}

queue_item* outbound_scan_addrs(queue_item* q, const ftn_addr* addrs, int count,
                                bool outgoing, config* cfg)
{
    // A remote may present thousands of addresses, most of them in one
    // directory: each directory is listed once, and each address takes the
    // names that can be its own, in the order the listing gave them.
    std::map<std::string, listing> listed;
    const bool direct = count <= DIRECT_SCAN_MAX;
    queue_builder queue(q);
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
        if (direct && complete(&addrs[i])) {
            scan_own_names(queue, dir, cut ? cut + 1 : base, &addrs[i], cfg);
            continue;
        }
        auto it = listed.find(dir);
        if (it == listed.end()) it = listed.emplace(dir, read_listing(dir.c_str(), cfg->aso)).first;
        const listing& l = it->second;
        if (!l.opened) {
            Log(1, "cannot opendir %s: %s", dir.c_str(), l.error.c_str());
            continue;
        }
        if (!complete(&addrs[i])) {
            for (const std::string& name : l.names)
                scan_entry(queue, dir.c_str(), name.c_str(), &addrs[i], cfg);
            continue;
        }
        auto names = l.by_key.find(addr_key(&addrs[i], cfg->aso));
        if (names == l.by_key.end()) continue;
        for (size_t n : names->second)
            scan_entry(queue, dir.c_str(), l.names[n].c_str(), &addrs[i], cfg);
    }
    outbound_scan_boxes(queue, addrs, count, cfg);
    return queue.head;
}
