// File boxes: directories whose plain files all go to one node (the node's
// own outbox, the brakebox and filebox trees), and the names of the boxes
// an address has there.
#pragma once
#include "ftn/addr.h"
#include "outbound/queue.h"

struct config;

// The short box name of an address, "ZZNNNFFF.PP" in base 32 (for
// 2:999/45 "020V701D.00"); buf holds at least 12 bytes. Returns buf.
char* box_short_name(char* buf, const ftn_addr* a);

// Reports the box files of each address to `to` (as they are put at the
// head of a queue, the queue holds packets first, tic files last, the
// oldest first within each class). Empty filebox and brakebox directories
// go when deletebox is set.
void outbound_scan_boxes(scan_consumer& to, const ftn_addr* addrs, int count, config* cfg);
