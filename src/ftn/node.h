// The node list: every remote system the configuration knows, kept sorted
// by address for binary search and guarded by node_lock because sessions
// may add nodes (from the default node) while others look them up.
#pragma once
#include <cstdint>
#include <string>
#include "ftn/addr.h"

struct ftn_settings;

// Longest session password, held whole; the configuration refuses longer
// ones rather than cut them.
enum { FTN_PWD_MAX = 255 };

// Flavour letters, the more urgent first.
extern const char FTN_FLAVOURS[];   // "IiCcDdOoFfHh"

struct ftn_node {
    ftn_addr addr;
    std::string hosts;          // "" = none yet; "-" = known, nothing to call
    char pwd[FTN_PWD_MAX + 1];  // "-" = no password
    char obox_flvr;             // one of FTN_FLAVOURS, default 'f'
    std::string obox;           // "" = none
    std::string ibox;           // "" = none
    int NR;                     // 1: non-reliable mode (-nr, -nd)
    int ND;                     // 1: no-dupes mode (-nd)
    int MD;                     // 1 -md, -1 -nomd, 0 default
    int HC;                     // 1 -hc, -1 -nohc, 0 as check-pkthdr says
    int IP;                     // 1 -ip, 2 -sip, 0 no check
    // Working state of the outbound scan and the busy-flag code.
    char mail_flavour;
    char files_flavour;
    int64_t hold_until;
    char busy;
};

// Adds a node or updates the one with an equal address. Arguments that are
// "not given" leave the node's value alone: NR/ND/IP -1, MD/HC 0, hosts and
// pwd null, empty (pwd also "-"), flavour '-', obox/ibox null. Takes
// node_lock. Returns the node.
ftn_node* node_add(ftn_settings* cfg, const ftn_addr* addr, const char* hosts, const char* pwd,
                   char flavour, const char* obox, const char* ibox,
                   int NR, int ND, int MD, int IP, int HC);

// The node for addr, completed from the default node when it has no hosts,
// or null. Takes node_lock (and resolve_lock inside it while resolving).
ftn_node* node_get(ftn_settings* cfg, const ftn_addr* addr);

// Calls fn for every node in address order under node_lock; fn must not
// call node_add/node_get/node_foreach. 0, or the first non-zero result.
int node_foreach(ftn_settings* cfg, int (*fn)(ftn_node* node, void* arg), void* arg);

// Holds node_lock for a scope, for code that reads or changes nodes of
// the array directly; node_add, node_get and node_foreach take it
// themselves (it may be held around them).
struct node_list_guard {
    node_list_guard();
    ~node_list_guard();
    node_list_guard(const node_list_guard&) = delete;
    node_list_guard& operator=(const node_list_guard&) = delete;
};

// Declares a node with no details (share), creating it if needed.
ftn_node* node_declare(ftn_settings* cfg, const ftn_addr* addr);
// Sets the password of a node from a passwords file, creating it if needed;
// "-" changes nothing (and creates nothing). Returns the node or null.
ftn_node* node_set_password(ftn_settings* cfg, const ftn_addr* addr, const char* pwd);

// Frees every node of cfg and empties its node array.
void nodes_free(ftn_settings* cfg);
