// Helpers shared by the Win32 backend files of the platform layer only.
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace win32 {

// Seconds since 1970 (UTC) from a FILETIME and back.
int64_t filetime_to_unix(const FILETIME& ft);
FILETIME unix_to_filetime(int64_t t);

// The calling thread's last error, with the codes that mean the same to
// callers made one (a missing directory on the way is a missing file; an
// existing target is an existing file).
int last_error();
// Stores the normalised form of code as the thread's last error; 0 always.
int fail_with(DWORD code);

// One argument quoted for a command line the way the C run-time's parser
// reads it back.
std::string quote_arg(const std::string& arg);

} // namespace win32
