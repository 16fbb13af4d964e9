// Hold files (".hld"): a node is not called before the time they hold.
#pragma once
#include <cstdint>
#include "ftn/addr.h"

struct config;

// Logs the hold, writes the hold file and sets the node's hold_until.
void hold_node(const ftn_addr* a, int64_t until, config* cfg);

// For a ".hld" file the outbound scan found at path: sets the node's
// hold_until from it; a hold that is over, or a file without a number, is
// deleted and leaves no hold.
void read_hold(const ftn_addr* a, const char* path, config* cfg);
