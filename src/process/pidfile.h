// The pid file of the running daemon.
#pragma once

#include "util/files.h"  // pid_file_read

// Writes the pid file with this process's id, unless it names another
// process that is still running: then -1, with that id in *running_pid,
// and the file is left as it was. A leftover file of a process that is
// gone (or one that names no process) is replaced and reported. 1 when
// the file was written, 0 when it could not be (reported).
int pid_file_write(const char* path, int* running_pid);
