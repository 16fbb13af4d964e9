// Path creation, file removal and creation with their log lines, and the
// FidoNet file-kind tests.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/fs.h"

int make_path(const char* dir);          // 1 ok; errno set on failure
int make_parent_path(const char* file);  // 1 ok
int delete_file(const char* path);       // 1 deleted
int delete_file_retry(const char* path); // 1 deleted
int truncate_file(const char* path);     // 1 ok
// Opens a file the daemon writes in its own directories (inbound, temp
// area, outbound, boxes) with os_open_own / os_fopen_own; a file refused
// there (a symbolic link, not a regular file, more than one link, another
// user's) gets a log line and fails like any other open (os_errno() set).
os_file open_own_file(const char* path, int flags, int mode = 0666);
std::FILE* fopen_own_file(const char* path, const char* mode);
int truncate_own_file(const char* path); // truncate_file through open_own_file
int create_new_file(const char* path);   // 1 created, 0 otherwise
int create_pid_file(const char* path, int level); // 1 created and written
// The process id a pid file (or busy flag) names, or 0 when it cannot be
// read or holds anything but a decimal id and white space.
int pid_file_read(const char* path);
int set_file_time(const char* path, int64_t t);   // 1 ok

bool is_pkt(const char* name);
bool is_req(const char* name);
bool is_tic(const char* name);
bool is_arcmail(const char* name);
