// Non-blocking mode for session sockets: the session pumps rely on every
// send and receive returning at once.
#include "protocol/nonblock.h"

#include "log/log.h"
#include "platform/net.h"
#include "platform/sys.h"

void set_nonblocking(os_socket s)
{
    if (!os_set_nonblocking(s)) Log(1, "ioctlsocket (FIONBIO): %s", error_text(os_net_errno()));
}
