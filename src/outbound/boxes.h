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

// Adds the box files of each address at the head of q (packets first,
// tic files last, the oldest first within each class) and returns the new
// head. Empty filebox and brakebox directories go when deletebox is set.
queue_item* outbound_scan_boxes(queue_item* q, const ftn_addr* addrs, int count, config* cfg);
