// Host lists of nodes, port texts and host-name resolution: how a node's
// "where to reach it" text turns into host names, ports and addresses, and
// how the remote end of a connection is named.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

struct ftn_settings;
struct ftn_addr;

enum {
    HOST_NAME_BUF = 255,   // bytes of a host name buffer (254 characters)
    NORVP_PORT = 24554,    // the protocol's port when the system knows none
};

// Item n (from 1) of a host list whose items are separated by "," or ";":
// host name into host (HOST_NAME_BUF bytes; "*" becomes addr's DNS name,
// "[v6-literal]" the literal without its brackets), port into *port (oport
// when the item has none). -1 when there is no item n, 0 when the item's
// port or bracketed host is bad, 1 otherwise.
int host_list_item(int n, char* host, uint16_t* port, const char* hosts,
                   const ftn_addr* addr, const ftn_settings* cfg);

// Checks the port of every item of a host list as host_list_item reads
// it: 1 when all are good, else 0 with the first bad port text in *bad.
int host_list_ports_ok(const char* hosts, std::string* bad);
// Checks the bracketed hosts of a host list: 1 when every "[...]" item is
// an IPv6 literal this system can call, else 0 with that item in *bad.
int host_list_hosts_ok(const char* hosts, std::string* bad);

// A host and port text as host lists and the proxy settings write it:
// "host", "host:port", "[v6-literal]" or "[v6-literal]:port". *host gets
// the host without brackets, *port_text what follows the colon, *has_port
// whether there is one. False for a '[' without its ']' or with anything
// but a colon after it; the host is then the whole text.
bool host_port_split(const std::string& text, std::string* host, std::string* port_text,
                     bool* has_port);
// The other way: "host:port", with the host in brackets when it holds a
// colon (an IPv6 literal), as a proxy is asked for it.
std::string host_port_text(const std::string& host, uint16_t port);

// A port text: a TCP service name ("" meaning norvp), else a decimal
// number of 1 to 65535 and nothing else. 0 after logging "%s: incorrect
// port" when it is neither ("0" gives 0 without the line).
int parse_port(const char* text);

// The IPv6 and IPv4 addresses of a host, in the order to try them; a
// private copy owned by the caller.
struct host_addrs {
    std::vector<os_addr> addrs;     // at least one, port 0
};

// Resolves name (a dotted IPv4 address or an IPv6 literal is taken as it
// is, without the resolver, and also stored in *numeric when numeric is not
// null). Null after logging "%s: unknown host" when the name does not
// resolve. A system without IPv6 gives IPv4 addresses only.
host_addrs* resolve_host(const char* name, os_addr* numeric);
void free_host_addrs(host_addrs* list);

// The remote end of a connection as text: its registered host name when
// backresolv is set and it has one, else its address text. Returns buf.
char* peer_name(const os_addr* peer, char* buf, size_t size, const ftn_settings* cfg);

// The system resolver behind resolve_host, replaceable so that tests can
// see which names reach it without querying the network. The function
// returns 0 and fills out, or non-zero. Null restores the system's.
using host_resolver_fn = int (*)(const char* name, std::vector<os_addr>* out);
void resolve_set_resolver(host_resolver_fn fn);

// The same for the reverse look-up behind peer_name: the registered name of
// the address into buf (cut to size), 1, or 0 when it has none.
using reverse_resolver_fn = int (*)(const os_addr* a, char* buf, size_t size);
void resolve_set_reverse_resolver(reverse_resolver_fn fn);
