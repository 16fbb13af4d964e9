// Busy flags (".bsy" in a session, ".csy" while calling) beside a node's
// outbound files: the one coordination this process has with other mailers
// and with its own other sessions sharing the outbound tree.
#pragma once
#include "ftn/addr.h"

struct config;

// Creates the flag (kind 'c' for ".csy", anything else ".bsy") exclusively
// and holds it; no descriptor stays open on it. Missing directories are
// made, except for an address with no node record outside its domain's
// default zone. False when the address's domain is not configured, its
// directory is missing and may not be made, or the flag exists already
// (another session or process has the node); callers treat that as busy.
// A flag whose owner process is gone is reported, removed and taken over
// (unless bsy-age-only). Takes bsy_lock.
bool bsy_add(const ftn_addr* a, char kind, const config* cfg);

// True when the flag does not exist; false when it exists or the address's
// domain is not configured. Creates the flag's directory. No lock.
bool bsy_test(const ftn_addr* a, char kind, const config* cfg);

// Releases a flag this process holds; a flag it does not hold is left
// alone. Directories made only for flags go once they are empty again;
// with deletedirs, a point's directory goes too when it is empty.
// Takes bsy_lock.
void bsy_remove(const ftn_addr* a, char kind, const config* cfg);

// Sets the times of every held flag to now, at most once every 60 seconds,
// so that other processes do not take them for stale. Takes bsy_lock.
void bsy_touch(const config* cfg);

// Releases every held flag. For the exit function only, once the sessions
// have ended: runs without the lock.
void bsy_remove_all(const config* cfg);

// For a ".bsy" or ".csy" file the outbound scan found at path: deletes it
// when its owner process is gone (unless bsy-age-only) or it is older than
// kill-old-bsy, else marks the node busy with the flag's letter (a 'b'
// mark is never lowered to 'c'). Takes bsy_lock for the owner check.
void bsy_check_old(const ftn_addr* a, const char* path, config* cfg);
