// A session on a thread of its own, as the managers run them, for tests
// and fuzz targets that play the remote: an answering session (no node)
// counts among the running servers while it runs; at its end the socket is
// closed (the caller hands it over) and done is posted.
#pragma once
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/driver.h"
#include "protocol/sessions.h"

struct config;
struct ftn_node;

struct session_run {
    os_socket sock;
    ftn_node* node;     // the called node, or null for an answering session
    config* cfg;
    os_event* done;
    const char* peer_host = nullptr;
};

inline void session_thread(void* arg)
{
    session_run* r = static_cast<session_run*>(arg);
    if (!r->node) server_count++;
    run_session(r->sock, r->node, r->peer_host, r->cfg);
    if (!r->node) server_count--;
    os_closesocket(r->sock);
    os_event_post(r->done);
}
