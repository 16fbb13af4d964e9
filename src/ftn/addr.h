// FidoNet addresses and domains: parsing, completion against the main
// address, printing, ordering, and the names derived from an address (the
// outbound base path and the DNS host name).
#pragma once
#include <cstdint>
#include <string>
#include "util/path.h"

struct ftn_settings;

enum {
    FTN_DOMAIN_MAX = 32,     // characters of a domain name
    FTN_PART_MAX = 65535,    // largest zone, net, node or point
    FTN_ADDR_TEXT = 96,      // buffer that holds any printed address
    FTN_DNS_MAX = 254,       // characters of a DNS host name
};

// A FidoNet address. -1 in zone/net/node means "not given"; point is 0 for a
// node and -1 only while parsing. An empty domain means "not given".
struct ftn_addr {
    char domain[36];
    int32_t zone;
    int32_t net;
    int32_t node;
    int32_t point;
};

// One `domain` line. An alias refers to another entry of the same list by
// index (the list is a vector that may grow and be copied, so no pointer);
// an alias has no path, dir or defzone of its own.
struct ftn_domain {
    char name[FTN_DOMAIN_MAX + 1];
    std::string path;   // directory holding this domain's outbound directories
    std::string dir;    // base name of the default zone's outbound directory
    int32_t defzone;    // > 0 for a real domain
    int alias_for;      // index into ftn_settings::domains, or -1
};

// An address with nothing given (all -1, empty domain).
void addr_clear(ftn_addr* a);

// Both stages of parsing. 1 on success, 0 on failure; never logs. Domain
// words are looked up in cfg's domain list (an alias stores its target's
// name); cfg may be null, then every domain word is kept as written.
int addr_parse(const char* text, ftn_addr* out, const ftn_settings* cfg);

// Fills zone, net, node and domain that were not given from the main address
// and the domain list. Fatal when cfg has no own address yet.
void addr_complete(ftn_addr* a, const ftn_settings* cfg);

// Text form zone:net/node.point@domain; buf must hold FTN_ADDR_TEXT bytes.
// Returns buf.
char* addr_print(char* buf, const ftn_addr* a, int force_point);
std::string addr_string(const ftn_addr& a, int force_point = 0);

// Ordering; a null record is "missing" and sorts first.
int addr_compare(const ftn_addr* a, const ftn_addr* b);
// A text that two addresses share exactly when addr_compare finds them
// equal (the domain in small letters, then the four numbers): a key for
// hash tables.
std::string addr_key(const ftn_addr& a);

// The domain called name (any case), or null.
const ftn_domain* domain_find(const char* name, const ftn_settings* cfg);
// The domain an alias stands for, or d itself.
const ftn_domain* domain_resolve_alias(const ftn_domain* d, const ftn_settings* cfg);

// A domain name for zone: the first non-alias domain with that default
// zone, else the domain of the first own address in that zone, else the
// domain of the first own address (or "" when list is empty).
const char* domain_for_zone(int zone, const ftn_addr* list, int count, const ftn_settings* cfg);

// The outbound base path of a (no extension), "/" separated; "" when the
// address's domain is unknown. buf must hold PATH_BUF bytes.
char* addr_outbound_base(char* buf, const ftn_addr* a, const ftn_settings* cfg);

// p<point>.f<node>.n<net>.z<zone>. followed by root_domain; buf must hold
// FTN_DNS_MAX + 1 bytes.
char* addr_dns_name(char* buf, const ftn_addr* a, const ftn_settings* cfg);

// 0 when some address of list, printed with its point, matches mask (any
// case), else -1.
int addr_in_list(const char* mask, const ftn_addr* list, int count);
