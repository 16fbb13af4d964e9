// Partial-file pairs in the partial area: base + ".hr" holds one record
// line (announced name, size, time, the remote's first address), base +
// ".dt" the data received so far; base is eight hex digits, derived from
// the record where that name is free. A pair is found again by those
// names, or through what a sweep of the area (at the first use and then at
// most once a minute) indexed in memory: pairs named otherwise, such as
// those of older versions.
#pragma once
#include <cstdint>
#include <string>

struct config;
struct ftn_addr;

// The partial area of a session: temp_inbound when set, else inbound.
const char* partial_area(const char* inbound, const config* cfg);

// Looks for the pair of the announced file without creating one: 1 found
// (path holds its ".dt" path), -1 none, 0 the area cannot be listed. With
// kill_dup_partial_files other versions of the file from the same remote
// go; a due sweep removes old pairs of other files (kill_old_partial_files).
// A pair whose data is the whole announced file is never removed.
int find_pair(char* path, const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
              int count, const char* inbound, config* cfg);

// True when the pair of dt (a ".dt" path) still holds the record of the
// announced file: what opening the file found serves its end.
bool pair_holds(const char* dt, const char* name, int64_t size, int64_t time,
                const ftn_addr* addrs, int count, const config* cfg);

// Finds the pair of the announced file (as find_pair) or creates one.
// 0 failure, 1 an existing pair, 2 a new pair; path (PATH_BUF bytes) then
// holds the ".dt" path.
int find_tmp_name(char* path, const char* name, int64_t size, int64_t time,
                  const ftn_addr* addrs, int count, const char* inbound, config* cfg);

// Makes a new pair for the announced file, named for its first address:
// 2 and the ".dt" path in path (PATH_BUF bytes), or 0.
int create_pair(char* path, const char* name, int64_t size, int64_t time,
                const ftn_addr* addrs, int count, const char* inbound, config* cfg);

// The pairs in the partial area whose record names one of addrs, as far as
// this process knows them (the last sweep and the pairs made since).
int pairs_held(const ftn_addr* addrs, int count, const char* inbound, const config* cfg);

// Claims a new pair name by exclusive creation (the names derived from the
// record first, then random ones) and writes the record. first_addr may
// be null (the record then never matches). 1 and the ".hr" path in path,
// or 0.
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
