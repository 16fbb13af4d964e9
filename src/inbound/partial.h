// Partial-file pairs in the partial area: base + ".hr" holds one record
// line (announced name, size, time, the remote's first address), base +
// ".dt" the data received so far; base is eight hex digits. Everything is
// found again by listing the area, so no state is kept in memory.
#pragma once
#include <cstdint>
#include <string>

struct config;
struct ftn_addr;

// The partial area of a session: temp_inbound when set, else inbound.
const char* partial_area(const char* inbound, const config* cfg);

// Looks for the pair of the announced file without creating one: 1 found
// (path holds its ".dt" path), -1 none, 0 the area cannot be listed. The
// cleanup of find_tmp_name happens on the way; a pair whose data is the
// whole announced file is never removed by it.
int find_pair(char* path, const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
              int count, const char* inbound, config* cfg);

// Finds the pair of the announced file or creates one. 0 failure, 1 an
// existing pair, 2 a new pair; path (PATH_BUF bytes) then
// holds the ".dt" path. Unrelated old pairs and, with
// kill_dup_partial_files, stale pairs of the same file are removed on the way.
int find_tmp_name(char* path, const char* name, int64_t size, int64_t time,
                  const ftn_addr* addrs, int count, const char* inbound, config* cfg);

// Claims a new pair name by exclusive creation and writes the record.
// first_addr may be null (the record then never matches). 1 and the
// ".hr" path in path, or 0.
int make_pair(char* path, const char* name, int64_t size, int64_t time,
              const ftn_addr* first_addr, const char* area);

// True when kill_old_partial_files is set and the pair's ".dt" was last
// written longer ago than that. path is either file of the pair.
bool pair_is_old(const char* path, const char* name, const config* cfg);

// Deletes the ".dt", and only when that worked the ".hr". path is either
// file of the pair. 1 when both went.
int remove_pair(const char* path);

// The name field of a record for an announced name: the name as it came,
// with the bytes the record reader would not give back (white space,
// double quotes, control characters) written as \x escapes; the empty
// name is written as two double quotes.
std::string record_name(const char* name);

// True for a name of the partial-pair form: eight hex digits and ".hr" or
// ".dt", in any case.
bool is_pair_file_name(const char* name);

// The path of the same pair with the other extension ("hr" or "dt").
std::string pair_file(const char* path, const char* ext);
