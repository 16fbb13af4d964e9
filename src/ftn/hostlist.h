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
// host name into host (HOST_NAME_BUF bytes; "*" becomes addr's DNS name),
// port into *port (oport when the item has none). -1 when there is no
// item n, 0 when the item's port is bad, 1 otherwise.
int host_list_item(int n, char* host, uint16_t* port, const char* hosts,
                   const ftn_addr* addr, const ftn_settings* cfg);

// Checks the port of every item of a host list as host_list_item reads
// it: 1 when all are good, else 0 with the first bad port text in *bad.
int host_list_ports_ok(const char* hosts, std::string* bad);

// A port text: a TCP service name ("" meaning norvp), else a decimal
// number of 1 to 65535 and nothing else. 0 after logging "%s: incorrect
// port" when it is neither ("0" gives 0 without the line).
int parse_port(const char* text);

// The IPv4 addresses of a host, a private copy owned by the caller.
struct host_addrs {
    int family = OS_AF_INET;
    int length = 4;                 // bytes of one address
    std::vector<os_addr> addrs;     // at least one, port 0
};

// Resolves name (a dotted IPv4 address is taken as it is, without the
// resolver, and also stored in *numeric when numeric is not null). Null
// after logging "%s: unknown host" when the name does not resolve.
host_addrs* resolve_host(const char* name, os_addr* numeric);
void free_host_addrs(host_addrs* list);

// The remote end of a connection as text: its registered host name when
// backresolv is set and it has one, else its dotted address. Returns buf.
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
