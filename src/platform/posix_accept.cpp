// Accept errors that belong to one incoming connection. Linux hands a
// pending connection's own network errors to accept(), and a connection
// reset before it was taken ends as ECONNABORTED; neither says anything
// about the listening socket, so a server must simply wait for the next.
// Running out of descriptors or memory says nothing about it either: the
// server waits a moment for sessions to give some back.
#include <cerrno>

#include "platform/net.h"

bool os_net_accept_transient(int code)
{
    switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM: // refused by a firewall rule
        return true;
    default:
        return os_net_would_block(code);
    }
}

bool os_net_accept_resource(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}
