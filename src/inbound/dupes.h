// The journal of what each remote has sent: a file that arrives again from
// the same remote with the same name, size, time and content (a sender
// that never read our M_GOT sends it once more) is confirmed but not
// stored a second time.
#pragma once
#include <cstdint>
#include <string>

struct ftn_addr;

struct dupe_key {
    std::string name;     // the name as announced on the wire
    int64_t size = 0;
    int64_t time = 0;     // the announced modification time
    std::string sha256;   // hex digest of the content
};

// True when `remote` sent a file with this key to the partial area `area`
// within the last `days` days. Always false when days is 0 or less.
bool dupe_seen(const char* area, const ftn_addr& remote, const dupe_key& key, int days);

// Notes that `remote` sent the file now; entries older than `days` days
// are swept now and then (at most once an hour per remote). False when
// the entry could not be written (the file is stored all the same).
bool dupe_record(const char* area, const ftn_addr& remote, const dupe_key& key, int days);
