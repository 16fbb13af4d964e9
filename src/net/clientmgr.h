// The calling side of the daemon: the client manager that scans the
// outbound and picks the most urgent node, the client threads it starts,
// and the placing of one call over the node's host list.
#pragma once
#include <cstdint>

struct config;
struct ftn_node;

// The manager's body: scans, calls and pauses until the process is exiting
// or, in poll-and-quit mode, nothing is left to do. Runs on the main thread
// (client only, poll and quit) or on a thread of its own.
void clientmgr();
// clientmgr for thread_start (arg unused); ends by signalling
// thread_end_event.
void clientmgr_thread_main(void* arg);

// One pass: a marking scan when *rescan says one is due, then at most one
// call started. 0 to go on, -1 to stop (poll and quit with nothing left).
int clientmgr_pass(config* cfg, bool* rescan);
// The pause of the poll-and-quit mode when nothing could be called: at
// most rescan-delay seconds, but once every running call has ended a fresh
// marking scan runs, and when it finds nobody left to call the result is
// -1 (stop). 0 when the pause was served out.
int poll_pause(config* cfg);

// After a poll-and-quit run: the number of nodes that still had mail or
// files waiting (other than hold) when it quit, each logged; 0 when it
// ended with nothing left to send.
int poll_left_count();

// The callable node with the most urgent waiting mail or files (the first
// in node-list order among equals), skipping busy, held and "-" nodes; null
// when none is waiting or only hold-flavoured things wait.
ftn_node* find_node_to_call(config* cfg);
// The same node, its two flavours cleared so that the next pass picks the
// next node.
ftn_node* take_node_to_call(config* cfg);

// What a client thread gets: the node (owned by cfg's node list) and one
// counted reference to cfg, which the thread gives back.
struct client_arg {
    ftn_node* node;
    config* cfg;
};
// The body of one client thread (arg is a client_arg).
void client_thread(void* arg);

// Walks the node's host list until a connection is made and runs the
// session over it as the calling side. 1 when a session was run, else 0.
int call_node(ftn_node* node, config* cfg);
