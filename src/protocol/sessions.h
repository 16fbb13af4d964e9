// The running sessions as the whole process shares them: the exit flag, the
// session counters, the listening socket and the open-socket set. The
// managers above start and count sessions, the exit function stops them,
// and the session code reads them.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

// Set once by the exit function: manager loops stop, session errors are no
// longer reported, and released configurations are not freed.
extern std::atomic<bool> exiting;
// Running incoming and outgoing sessions.
extern std::atomic<int> server_count;
extern std::atomic<int> client_count;
// The client manager's thread while it runs on a thread of its own, else 0.
extern std::atomic<int64_t> clientmgr_thread;
// The server manager's listening socket, OS_BAD_SOCKET between two passes.
// Whoever takes it out of here with exchange() closes it.
extern std::atomic<os_socket> listen_socket;
// Drawn at every accepted connection; the CRAM-MD5 challenge mixes it in.
extern std::atomic<int> accept_random;

// The open-socket set: every connected session socket, each with a short
// text saying whose session it carries, so that the exit function can stop
// blocked sessions and name those that do not end. It holds every socket
// it is given.
void socket_add(os_socket s, const std::string& whose);
void socket_remove(os_socket s);
int open_socket_count();
// The texts of the sockets still in the set, in the order they came.
std::vector<std::string> open_socket_owners();
// Makes every blocked and later operation on each recorded socket fail at
// once. The sockets stay open: their sessions close them, so that no
// number is reused while a session still holds it.
void open_sockets_abort();

// Incoming connections that have not finished their handshake, by the
// caller's address: pending_enter counts one more and returns how many
// there are now, pending_leave counts one less. Kept under a lock of its own.
int pending_enter(const std::string& peer);
void pending_leave(const std::string& peer);
