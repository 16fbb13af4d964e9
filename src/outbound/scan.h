// Reading the outbound tree (BSO, or ASO when `aso` is set): the client
// manager's marking scan of everything, and a session's scan for the
// addresses the remote presented. Whom a file is for, what it is and how
// urgent it is all come from its name and place.
#pragma once
#include "ftn/addr.h"
#include "outbound/queue.h"

struct config;

// The marking scan of every domain's outbound and of every node's boxes.
// The caller clears the marks first (queue_free with MARK_NODES).
void outbound_scan_all(config* cfg);

// What waits for each of the addresses, then their file boxes; returns the
// new head of q. outgoing: this side placed the call (send-if-pwd spares
// the answering side's unprotected addresses).
queue_item* outbound_scan_addrs(queue_item* q, const ftn_addr* addrs, int count,
                                bool outgoing, config* cfg);

// One outbound directory; tmpl's parts that are -1 are not fixed (an empty
// domain, too). Returns the new head of q.
queue_item* outbound_scan_dir(queue_item* q, const char* dir, const ftn_addr* tmpl,
                              config* cfg);
