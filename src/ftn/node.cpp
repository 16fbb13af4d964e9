// The node array of a configuration: adding and updating nodes, sorted
// look-up, completion from the default node and ordered iteration. Every
// entry point holds node_lock for its whole run, since sessions may add
// nodes made from the default node while others look nodes up.
#include "ftn/node.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ftn/settings.h"
#include "ftn/hostlist.h"
#include "platform/sem.h"
#include "util/str.h"

const char FTN_FLAVOURS[] = "IiCcDdOoFfHh";

namespace {

// The node arrays: sessions may add nodes while others look them up.
room_lock node_lock;

ftn_addr defnode_addr()
{
    ftn_addr a{};
    str_copy_n(a.domain, "defnode", sizeof a.domain);
    a.zone = a.net = a.node = a.point = 0;
    return a;
}

ftn_node* add_locked(ftn_settings* cfg, const ftn_addr* addr, const char* hosts, const char* pwd,
                     char flavour, const char* obox, const char* ibox,
                     int NR, int ND, int MD, int IP, int HC)
{
    ftn_node*& n = cfg->node_index[addr_key(*addr)];
    if (!n) {
        n = new ftn_node{};
        n->addr = *addr;
        str_copy_n(n->pwd, "-", sizeof n->pwd);
        n->obox_flvr = 'f';
        cfg->nodes.push_back(n);
        cfg->nodes_sorted = 0;
    }
    if (NR != -1)
        n->NR = NR;
    if (ND != -1)
        n->ND = ND;
    if (IP != -1)
        n->IP = IP;
    if (MD != 0)
        n->MD = MD;
    if (HC != 0)
        n->HC = HC;
    if (hosts && *hosts)
        n->hosts = hosts;
    if (pwd && *pwd && strcmp(pwd, "-"))
        str_copy_n(n->pwd, pwd, sizeof n->pwd);
    if (flavour != '-')
        n->obox_flvr = flavour;
    if (obox)
        n->obox = obox;
    if (ibox)
        n->ibox = ibox;
    return n;
}

void sort_locked(ftn_settings* cfg)
{
    if (cfg->nodes_sorted)
        return;
    std::sort(cfg->nodes.begin(), cfg->nodes.end(), [](const ftn_node* a, const ftn_node* b) {
        return addr_compare(&a->addr, &b->addr) < 0;
    });
    cfg->nodes_sorted = 1;
}

ftn_node* find_locked(ftn_settings* cfg, const ftn_addr* addr)
{
    auto it = std::lower_bound(cfg->nodes.begin(), cfg->nodes.end(), addr,
                               [](const ftn_node* n, const ftn_addr* a) {
                                   return addr_compare(&n->addr, a) < 0;
                               });
    if (it != cfg->nodes.end() && !addr_compare(&(*it)->addr, addr))
        return *it;
    return nullptr;
}

// The first host of the default node's list that resolves, as "host:port",
// or "-".
std::string default_hosts_for(const ftn_node* def, const ftn_addr* addr, const ftn_settings* cfg)
{
    char host[HOST_NAME_BUF];
    uint16_t port = 0;
    for (int i = 1; host_list_item(i, host, &port, def->hosts.c_str(), addr, cfg) == 1; i++) {
        if (!strcmp(host, "-"))
            continue;
        host_addrs* found = resolve_host(host, nullptr);
        if (found) {
            free_host_addrs(found);
            return host_port_text(host, port);
        }
    }
    return "-";
}

// Completes n (or creates the node for addr when n is null) from the
// default node; the array must be sorted.
ftn_node* apply_defnode_locked(ftn_settings* cfg, const ftn_addr* addr, ftn_node* n)
{
    ftn_addr da = defnode_addr();
    ftn_node* def = find_locked(cfg, &da);
    if (!def)
        return n;
    std::string hosts = default_hosts_for(def, addr, cfg);
    if (!n) {
        n = add_locked(cfg, addr, hosts.c_str(), nullptr, def->obox_flvr,
                       def->obox.empty() ? nullptr : def->obox.c_str(),
                       def->ibox.empty() ? nullptr : def->ibox.c_str(),
                       def->NR, def->ND, def->MD, def->IP, def->HC);
        sort_locked(cfg);
        return n;
    }
    n->hosts = hosts;
    n->NR = def->NR;
    n->ND = def->ND;
    n->MD = def->MD;
    n->HC = def->HC;
    n->IP = def->IP;
    return n;
}

// Steps shared by look-up and iteration once the node (or its absence) is
// known: default-node completion, then "-" for a node left without hosts.
ftn_node* complete_locked(ftn_settings* cfg, const ftn_addr* addr, ftn_node* n)
{
    if ((!n || n->hosts.empty()) && cfg->havedefnode)
        n = apply_defnode_locked(cfg, addr, n);
    if (n && n->hosts.empty())
        n->hosts = "-";
    return n;
}

} // namespace

node_list_guard::node_list_guard() { node_lock.lock(); }
node_list_guard::~node_list_guard() { node_lock.unlock(); }

ftn_node* node_add(ftn_settings* cfg, const ftn_addr* addr, const char* hosts, const char* pwd,
                   char flavour, const char* obox, const char* ibox,
                   int NR, int ND, int MD, int IP, int HC)
{
    room_guard g(node_lock);
    return add_locked(cfg, addr, hosts, pwd, flavour, obox, ibox, NR, ND, MD, IP, HC);
}

ftn_node* node_get(ftn_settings* cfg, const ftn_addr* addr)
{
    room_guard g(node_lock);
    sort_locked(cfg);
    return complete_locked(cfg, addr, find_locked(cfg, addr));
}

int node_foreach(ftn_settings* cfg, int (*fn)(ftn_node* node, void* arg), void* arg)
{
    room_guard g(node_lock);
    sort_locked(cfg);
    // Completion of an existing node never adds one, so the array is stable.
    for (size_t i = 0; i < cfg->nodes.size(); i++) {
        ftn_node* n = cfg->nodes[i];
        if (n->hosts.empty())
            complete_locked(cfg, &n->addr, n);
        if (int r = fn(n, arg))
            return r;
    }
    return 0;
}

ftn_node* node_declare(ftn_settings* cfg, const ftn_addr* addr)
{
    return node_add(cfg, addr, nullptr, nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0);
}

ftn_node* node_set_password(ftn_settings* cfg, const ftn_addr* addr, const char* pwd)
{
    if (!pwd || !*pwd || !strcmp(pwd, "-"))
        return nullptr;
    return node_add(cfg, addr, nullptr, pwd, '-', nullptr, nullptr, -1, -1, 0, -1, 0);
}

void nodes_free(ftn_settings* cfg)
{
    // A configuration is freed only when nobody holds it: no lock needed.
    for (ftn_node* n : cfg->nodes)
        delete n;
    cfg->nodes.clear();
    cfg->node_index.clear();
    cfg->nodes_sorted = 0;
}
