// The inbound file store as the receiving side of a session uses it: open a
// (resumable) partial file for an announced file, tell whether the inbound
// already has it, move a complete file to its final name, or throw a
// partial away. Partial pairs themselves are in inbound/partial.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include "util/path.h"

struct config;
struct ftn_addr;
struct session_state;

enum {
    INBOUND_SECURE = 2,       // the session security value of a secure session
};

// The partial file of the announced file (name as on the wire, still
// escaped), found again or created, open for appending and positioned at
// its end; nullptr when the file is refused (bad size or time, no space,
// file errors; the reason is logged). The partial area is temp_inbound
// when set, else inbound. addrs are all the remote's addresses. opened,
// when given, receives the partial's path for inbound_finish.
FILE* inbound_open(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, int security, config* cfg,
                   std::string* opened = nullptr);

// True when inbound already holds the file with this size and time (the
// lowest time bit ignored). path (PATH_BUF bytes) receives the
// path tested; the name case is not applied to it.
bool inbound_have(const char* name, int64_t size, int64_t time, const char* inbound, char* path);

// Moves the complete partial of the file to its final name in inbound.
// 1 done, 0 failure (the data stays in the partial area). final_path
// (PATH_BUF bytes) holds the stored path, is empty when the
// move failed, and keeps the destination when the after-receive hook
// dropped the file. session is handed to that hook only. opened: what
// inbound_open gave, used when it still holds the file's record.
int inbound_finish(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, char* final_path,
                   const session_state* session, config* cfg, const char* opened = nullptr);

// Removes the file's partial pair: 1 removed, 0 when there was none.
int inbound_reject(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, config* cfg);

// Removes what is left of the file's partial pair when the file itself is
// already in the inbound: a process killed between storing a file and
// removing its record leaves the record behind. 1 removed, else 0.
int inbound_drop_leftover(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                          int count, const char* inbound, config* cfg);

// Removes the file's partial pair when it holds no data, as when the file
// was announced at an offset we do not hold or ended before its first
// byte: announcements alone never leave pairs behind. 1 removed, else 0.
int inbound_drop_empty(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                       int count, const char* inbound, config* cfg);

// The origin check of a received packet against the remote's addresses.
// 1 accepted or not checked; 0 failed, and then the extension of
// final_path has been changed to the configured one.
int verify_packet_header(int count, const ftn_addr* addrs, const char* name,
                         const char* data_path, char* final_path, config* cfg);
