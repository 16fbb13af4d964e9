// The process-wide session state and the open-socket set.
#include "protocol/sessions.h"

#include <map>

#include "platform/sem.h"

std::atomic<bool> exiting{false};
std::atomic<int> server_count{0};
std::atomic<int> client_count{0};
std::atomic<int64_t> clientmgr_thread{0};
std::atomic<os_socket> listen_socket{OS_BAD_SOCKET};
std::atomic<int> accept_random{0};

namespace {

// Guarded by vars_lock.
os_socket open_sockets[OPEN_SOCKETS_MAX];
int open_sockets_len = 0;
std::map<std::string, int> pending_by_peer;

} // namespace

void socket_add(os_socket s)
{
    sem_guard g(vars_lock);
    if (open_sockets_len < OPEN_SOCKETS_MAX) open_sockets[open_sockets_len++] = s;
}

void socket_remove(os_socket s)
{
    sem_guard g(vars_lock);
    for (int i = 0; i < open_sockets_len; i++) {
        if (open_sockets[i] == s) {
            open_sockets[i] = open_sockets[--open_sockets_len];
            return;
        }
    }
}

int open_socket_count()
{
    sem_guard g(vars_lock);
    return open_sockets_len;
}

void open_sockets_abort()
{
    // Under the lock, so that no session closes its socket (and frees the
    // number) between being found here and being aborted.
    sem_guard g(vars_lock);
    for (int i = 0; i < open_sockets_len; i++) os_socket_abort(open_sockets[i]);
}

int pending_enter(const std::string& peer)
{
    sem_guard g(vars_lock);
    return ++pending_by_peer[peer];
}

void pending_leave(const std::string& peer)
{
    sem_guard g(vars_lock);
    auto it = pending_by_peer.find(peer);
    if (it == pending_by_peer.end()) return;
    if (--it->second <= 0) pending_by_peer.erase(it);
}
