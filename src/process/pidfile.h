// The pid file of the running daemon.
#pragma once

// Replaces a leftover pid file (reporting it) and creates the new one
// exclusively with this process's id. 1 when the file was written.
int pid_file_write(const char* path);
