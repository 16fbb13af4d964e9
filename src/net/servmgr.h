// The server manager: owns the listening socket, accepts every incoming
// connection and runs each on a session thread of its own as the answering
// side. A changed configuration is read on a thread of its own while
// callers are accepted; the listening socket is made anew only when the
// new one changes iport or bindaddr.
#pragma once
#include "platform/net.h"

struct config;

// Runs on the main thread until the process is exiting or listening fails.
void servmgr();

// One listening pass on s with cfg: 0 when the current configuration
// listens on another port or address (listen again with it), -1 when it
// failed or the process is exiting.
int listen_loop(os_socket s, config* cfg);

// The body of one session thread; arg points to the accepted socket.
void server_session(void* arg);
