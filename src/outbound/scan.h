// Reading the outbound tree (BSO, or ASO when `aso` is set): the client
// manager's marking scan of everything, and a session's scan for the
// addresses the remote presented. Each file found goes to the consumer
// that asked for the scan. Whom a file is for, what it is and how
// urgent it is all come from its name and place.
#pragma once
#include "ftn/addr.h"
#include "outbound/queue.h"

struct config;

// Marks the node of each file's address, and every node that shares it,
// with the file's flavour: the client manager's marking scan.
class node_marker final : public scan_consumer {
public:
    void file(const char* path, const ftn_addr* address, char flavour, char action, char kind,
              config* cfg) override;
    bool drops_unknown() const override { return true; }
};

// Clears the four node marks (flavours, hold time, busy) of every node of cfg.
void clear_node_marks(config* cfg);

// The marking scan of every domain's outbound and of every node's boxes.
// The caller clears the marks first (clear_node_marks).
void outbound_scan_all(config* cfg);

// What waits for each of the addresses, then their file boxes; returns the
// new head of q. outgoing: this side placed the call (send-if-pwd spares
// the answering side's unprotected addresses).
queue_item* outbound_scan_addrs(queue_item* q, const ftn_addr* addrs, int count,
                                bool outgoing, config* cfg);

// One outbound directory, each file reported to `to`; tmpl's parts that
// are -1 are not fixed (an empty domain, too).
void outbound_scan_dir(scan_consumer& to, const char* dir, const ftn_addr* tmpl, config* cfg);
