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

// A reload asked for from outside (SIGHUP): tells the service manager
// RELOADING=1 now and READY=1 once the server manager has taken it up.
// Call it after config_request_reload. Safe from any thread.
void servmgr_reload_asked();

// One listening pass on s with cfg: 0 when the current configuration
// listens on another port or address (listen again with it), -1 when it
// failed or the process is exiting.
int listen_loop(os_socket s, config* cfg);

// The body of one session thread; arg points to the accepted socket.
void server_session(void* arg);
