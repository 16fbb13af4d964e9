// Non-blocking mode for session sockets.
#pragma once
#include "platform/net.h"

// Switches a session's socket to non-blocking mode; a failure is logged
// ("ioctlsocket (FIONBIO): %s") and the session goes on.
void set_nonblocking(os_socket s);
