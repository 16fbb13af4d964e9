// Reading host-list items, resolving host names into private address
// lists (so that callers can use the addresses after the resolver lock is
// released) and naming the peer of a connection.
#include "ftn/hostlist.h"

#include <atomic>
#include <cstring>
#include <string>

#include "ftn/settings.h"
#include "ftn/addr.h"
#include "log/log.h"
#include "platform/sem.h"
#include "util/str.h"
#include "util/word.h"

namespace {

// One name resolution at a time.
room_lock resolve_lock;

int system_resolver(const char* name, std::vector<os_addr>* out)
{
    return os_resolve(name, OS_AF_INET, 0, out);
}

std::atomic<host_resolver_fn> resolver{system_resolver};
std::atomic<reverse_resolver_fn> reverse_resolver{os_reverse_lookup};

} // namespace

void resolve_set_resolver(host_resolver_fn fn)
{
    resolver = fn ? fn : system_resolver;
}

void resolve_set_reverse_resolver(reverse_resolver_fn fn)
{
    reverse_resolver = fn ? fn : os_reverse_lookup;
}

int host_list_item(int n, char* host, uint16_t* port, const char* hosts,
                   const ftn_addr* addr, const ftn_settings* cfg)
{
    std::optional<std::string> word = get_word(hosts ? hosts : "", n, 0, ",;", "");
    if (!word)
        return -1;
    std::string item = *word;
    size_t colon = item.find(':');
    std::string name = item.substr(0, colon);
    if (name == "*")
        addr_dns_name(host, addr, cfg);
    else
        str_copy_n(host, name.c_str(), HOST_NAME_BUF);
    if (colon == std::string::npos) {
        *port = static_cast<uint16_t>(cfg->oport);
        return 1;
    }
    int p = parse_port(item.c_str() + colon + 1);
    *port = static_cast<uint16_t>(p);
    return p != 0;
}

int host_list_ports_ok(const char* hosts, std::string* bad)
{
    for (int n = 1;; n++) {
        std::optional<std::string> word = get_word(hosts ? hosts : "", n, 0, ",;", "");
        if (!word)
            return 1;
        size_t colon = word->find(':');
        if (colon == std::string::npos)
            continue;
        std::string text = word->substr(colon + 1);
        if (parse_port(text.c_str()) == 0) {
            *bad = text;
            return 0;
        }
    }
}

host_addrs* resolve_host(const char* name, os_addr* numeric)
{
    os_addr a;
    if (name[0] >= '0' && name[0] <= '9' && os_addr_parse(name, &a) && a.family == OS_AF_INET) {
        if (numeric)
            *numeric = a;
        host_addrs* list = new host_addrs;
        list->addrs.push_back(a);
        return list;
    }
    Log(5, "resolving `%s'...", name);
    room_guard g(resolve_lock);
    std::vector<os_addr> found;
    host_addrs* list = nullptr;
    // An empty name (an empty host-list item) names no host: never ask.
    if (name[0] && resolver.load()(name, &found) == 0) {
        list = new host_addrs;
        for (const os_addr& x : found)
            if (x.family == OS_AF_INET)
                list->addrs.push_back(x);
        if (list->addrs.empty()) {
            delete list;
            list = nullptr;
        }
    }
    if (!list)
        Log(1, "%s: unknown host", name);
    return list;
}

void free_host_addrs(host_addrs* list)
{
    delete list;
}

char* peer_name(const os_addr* peer, char* buf, size_t size, const ftn_settings* cfg)
{
    if (!size)
        return buf;
    // The reverse look-up is thread-safe and takes no lock: under the
    // resolver lock one caller's slow name server would stop every other
    // session's look-ups too.
    if (cfg->backresolv && reverse_resolver.load()(peer, buf, size))
        return buf;
    os_addr_text(peer, buf, size);
    return buf;
}
