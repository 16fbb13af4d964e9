// Which of the daemon's own threads the caller is. The end of the process
// may run on any thread, and must not wait for the one it runs on.
#pragma once

// An incoming session counts in server_count, an outgoing one in
// client_count.
enum class net_thread { other, incoming_session, outgoing_session, client_manager };

// Called first thing in a session thread's or the client manager's body.
void net_thread_mark(net_thread kind);
net_thread net_thread_kind(); // other unless marked
