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

// Without IPv6 support only IPv4 addresses are asked for, so the caller gets none it could not
// connect to.
int system_resolver(const char* name, std::vector<os_addr>* out)
{
    return os_resolve(name, os_net_ipv6() ? OS_AF_UNSPEC : OS_AF_INET, 0, out);
}

// Both hooks are atomic, so one thread can replace a function while others are resolving; each
// call loads the pointer once and uses that one.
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

// "[2001:db8::1]:24554" gives the host without brackets and port text "24554". An IPv6 address
// needs the brackets, since other text is cut at its first colon. The port text is not checked
// here.
bool host_port_split(const std::string& text, std::string* host, std::string* port_text,
                     bool* has_port)
{
    *port_text = "";
    *has_port = false;
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        // After the closing bracket only the end or a colon may follow. Otherwise the whole text
        // is handed back as the host, so it can still be shown.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            *host = text;
            return false;
        }
        *host = text.substr(1, close - 1);
        colon = close + 1 < text.size() ? close + 1 : std::string::npos;
    } else {
        colon = text.find(':');
        *host = text.substr(0, colon);
    }
    if (colon != std::string::npos) {
        *has_port = true;
        *port_text = text.substr(colon + 1);
    }
    return true;
}

// A host with a colon gets brackets, so that host_port_split can take the result apart again.
std::string host_port_text(const std::string& host, uint16_t port)
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

// Items are counted from 1. Returns -1 past the last item, 0 for an item with a malformed bracket
// or bad port, where *port is 0, and 1 for a usable one. host is filled in the last two cases and
// must hold HOST_NAME_BUF bytes.
int host_list_item(int n, char* host, uint16_t* port, const char* hosts,
                   const ftn_addr* addr, const ftn_settings* cfg)
{
    std::optional<std::string> word = get_word(hosts ? hosts : "", n, 0, ",;", "");
    if (!word)
        return -1;
    std::string name, port_text;
    bool has_port = false;
    bool well_formed = host_port_split(*word, &name, &port_text, &has_port);
    // A bare "*" stands for the DNS name made from addr. The bracket test keeps "[*]" from being
    // expanded, because its host part is "*" as well.
    if (name == "*" && (*word)[0] != '[')
        addr_dns_name(host, addr, cfg);
    else
        str_copy_n(host, name.c_str(), HOST_NAME_BUF);
    if (!well_formed) {
        *port = 0;
        return 0;
    }
    if (!has_port) {
        *port = static_cast<uint16_t>(cfg->oport);
        return 1;
    }
    int p = parse_port(port_text.c_str());
    *port = static_cast<uint16_t>(p);
    return p != 0;
}

// A null or empty list and items without a port pass. *bad is set only when 0 is returned.
int host_list_ports_ok(const char* hosts, std::string* bad)
{
    for (int n = 1;; n++) {
        std::optional<std::string> word = get_word(hosts ? hosts : "", n, 0, ",;", "");
        if (!word)
            return 1;
        std::string name, text;
        bool has_port = false;
        // A malformed bracket is for host_list_hosts_ok to name.
        if (!host_port_split(*word, &name, &text, &has_port) || !has_port)
            continue;
        if (parse_port(text.c_str()) == 0) {
            *bad = text;
            return 0;
        }
    }
}

// Only bracketed items are judged. They must hold an IPv6 address, and IPv6 must be available, or
// the item is reported whole in *bad.
int host_list_hosts_ok(const char* hosts, std::string* bad)
{
    for (int n = 1;; n++) {
        std::optional<std::string> word = get_word(hosts ? hosts : "", n, 0, ",;", "");
        if (!word)
            return 1;
        if (word->empty() || (*word)[0] != '[')
            continue;
        std::string name, text;
        bool has_port = false;
        os_addr a;
        if (!host_port_split(*word, &name, &text, &has_port) || !os_addr_parse(name.c_str(), &a) ||
            a.family != OS_AF_INET6 || !os_net_ipv6()) {
            *bad = *word;
            return 0;
        }
    }
}

// Returns a new list the caller releases with free_host_addrs, or null for an unknown host.
// *numeric is written only when name is itself an address; that case uses neither the resolver nor
// its lock.
host_addrs* resolve_host(const char* name, os_addr* numeric)
{
    os_addr a;
    // A dotted address, or an IPv6 literal (it holds a colon, which no
    // host name does).
    bool literal = name[0] >= '0' && name[0] <= '9' && os_addr_parse(name, &a) && a.family == OS_AF_INET;
    // The leading digit tested above is just a hint: a host name that starts with one fails the
    // address parse and goes on to the resolver.
    if (!literal && std::strchr(name, ':') && os_net_ipv6())
        literal = os_addr_parse(name, &a) && a.family == OS_AF_INET6;
    if (literal) {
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
            if (x.family == OS_AF_INET || (x.family == OS_AF_INET6 && os_net_ipv6()))
                list->addrs.push_back(x);
        // If filtering leaves no address the list is dropped, so a list that is returned holds at
        // least one entry.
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

// Falls back to the numeric address when reverse look-up is off or finds no name. With size 0 the
// buffer is not touched.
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
