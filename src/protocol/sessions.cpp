// The process-wide session state and the open-socket set.
#include "protocol/sessions.h"

#include <cstddef>
#include <map>

#include "platform/sem.h"

std::atomic<bool> exiting{false};
std::atomic<int> server_count{0};
std::atomic<int> client_count{0};
std::atomic<int64_t> clientmgr_thread{0};
std::atomic<os_socket> listen_socket{OS_BAD_SOCKET};
std::atomic<int> accept_random{0};

namespace {

struct open_socket {
    os_socket s;
    std::string whose;
};

// The set, and its lock. Never destroyed: a session still running while
// the process ends removes its socket after static destruction has begun.
room_lock sockets_lock;
std::vector<open_socket>& open_sockets = *new std::vector<open_socket>;

// Connections of each peer address that have not settled their
// handshake, and their lock.
room_lock pending_lock;
std::map<std::string, int> pending_by_peer;

} // namespace

void socket_add(os_socket s, const std::string& whose)
{
    room_guard g(sockets_lock);
    open_sockets.push_back({s, whose});
}

void socket_remove(os_socket s)
{
    room_guard g(sockets_lock);
    for (size_t i = 0; i < open_sockets.size(); i++) {
        if (open_sockets[i].s == s) {
            open_sockets.erase(open_sockets.begin() + (std::ptrdiff_t)i);
            return;
        }
    }
}

int open_socket_count()
{
    room_guard g(sockets_lock);
    return (int)open_sockets.size();
}

std::vector<std::string> open_socket_owners()
{
    room_guard g(sockets_lock);
    std::vector<std::string> out;
    for (const open_socket& o : open_sockets) out.push_back(o.whose);
    return out;
}

void open_sockets_abort()
{
    // Under the lock, so that no session closes its socket (and frees the
    // number) between being found here and being aborted.
    room_guard g(sockets_lock);
    for (const open_socket& o : open_sockets) os_socket_abort(o.s);
}

int pending_enter(const std::string& peer)
{
    room_guard g(pending_lock);
    return ++pending_by_peer[peer];
}

void pending_leave(const std::string& peer)
{
    room_guard g(pending_lock);
    auto it = pending_by_peer.find(peer);
    if (it == pending_by_peer.end()) return;
    if (--it->second <= 0) pending_by_peer.erase(it);
}
