// The part of a configuration the FidoNet room reads: the own addresses,
// the domains, the node list and the settings that name and reach a node.
// The configuration record is built on it, so every function here takes
// a configuration as it is.
#pragma once
#include <string>
#include <unordered_map>
#include <vector>

#include "ftn/addr.h"

struct ftn_node;

struct ftn_settings {
    std::vector<ftn_addr> addr;      // own addresses; addr[0] is the main one
    std::vector<ftn_node*> nodes;    // owned; freed with the record
    int nodes_sorted = 0;
    // The nodes by address (addr_key), so that adding one does not search
    // the whole array; kept by the node room alone.
    std::unordered_map<std::string, ftn_node*> node_index;
    int havedefnode = 0;
    std::vector<ftn_domain> domains;

    int oport = 24554;
    int backresolv = 0;
    int aso = 0;
    char root_domain[FTN_DNS_MAX + 1] = "fidonet.net.";
};
