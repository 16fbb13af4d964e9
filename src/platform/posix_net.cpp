// POSIX sockets behind the platform's socket interface.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/sockaddr_conv.h"
#include "platform/sys.h"

// Implements the TCP interface on POSIX sockets, translating between os_addr and the system's
// address structures at the edge of each call and leaving failures in errno. A listener goes
// through os_listen_socket, os_bind, os_listen and os_accept in that order; a caller goes through
// os_resolve, os_tcp_socket and os_connect. Timed waits, both in os_connect and in os_poll, share
// poll_one, which keeps one deadline across signals. The code holds no state of its own beyond
// what the kernel keeps for each socket.
const int OS_NET_EWOULDBLOCK = EWOULDBLOCK;
const int OS_NET_EINPROGRESS = EINPROGRESS;
const int OS_NET_ECONNREFUSED = ECONNREFUSED;
const int OS_NET_ETIMEDOUT = ETIMEDOUT;
const int OS_NET_EINTR = EINTR;
const int OS_NET_EINVAL = EINVAL;
const int OS_NET_ECONNRESET = ECONNRESET;
const int OS_NET_EACCES = EACCES;

int os_net_errno() { return errno; }
void os_net_set_errno(int code) { errno = code; }
bool os_net_would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int os_net_start(int* major, int* minor)
{
    if (major)
        *major = 1;
    if (minor)
        *minor = 1;
    return 1;
}

void os_net_stop() {}

namespace {

int fd_of(os_socket s) { return static_cast<int>(s); }

// Uses the monotonic clock, so setting the system time neither stretches nor shortens a wait.
uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

using platform_detail::from_sockaddr;
using platform_detail::to_sockaddr;

// Asks the kernel for the family, which a socket has even before it is bound. OS_AF_UNSPEC means
// the query failed, with the reason in errno.
int socket_family(os_socket s)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return OS_AF_UNSPEC;
    return ss.ss_family == AF_INET6 ? OS_AF_INET6 : OS_AF_INET;
}

// poll() for one descriptor, resumed after signals with the time left.
int poll_one(int fd, short events, int timeout_ms, short* revents)
{
    // The deadline is fixed once, so repeated signals cannot prolong the wait. With 5000 ms asked
    // and a signal after 2000 ms, the next poll gets 3000. A negative time-out has no deadline and
    // is passed on unchanged.
    uint64_t deadline = timeout_ms >= 0 ? now_ms() + static_cast<uint64_t>(timeout_ms) : 0;
    for (;;) {
        struct pollfd p{fd, events, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r >= 0) {
            *revents = p.revents;
            return r;
        }
        if (errno != EINTR)
            return -1;
        if (timeout_ms >= 0) {
            uint64_t now = now_ms();
            timeout_ms = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
    }
}

} // namespace

// IPv4 is tried first, and inet_aton also reads short forms: "127.1" becomes 127.0.0.1. The result
// is built in a local, so *out stays untouched on failure.
int os_addr_parse(const char* text, os_addr* out)
{
    if (!text || !*text)
        return 0;
    os_addr a;
    struct in_addr v4;
    if (inet_aton(text, &v4)) {
        a.family = OS_AF_INET;
        std::memcpy(a.bytes, &v4, 4);
    } else {
        struct in6_addr v6;
        if (inet_pton(AF_INET6, text, &v6) != 1)
            return 0;
        a.family = OS_AF_INET6;
        std::memcpy(a.bytes, &v6, 16);
    }
    if (out)
        *out = a;
    return 1;
}

void os_addr_text(const os_addr* a, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    char tmp[INET6_ADDRSTRLEN];
    const char* r = nullptr;
    if (a && a->family == OS_AF_INET)
        r = inet_ntop(AF_INET, a->bytes, tmp, sizeof tmp);
    else if (a && a->family == OS_AF_INET6)
        r = inet_ntop(AF_INET6, a->bytes, tmp, sizeof tmp);
    if (!r)
        r = "0.0.0.0";
    // strncpy leaves no terminator when the text fills the buffer, hence the explicit last byte.
    std::strncpy(buf, r, size - 1);
    buf[size - 1] = '\0';
}

os_socket os_tcp_socket(int family)
{
    int af = family == OS_AF_INET6 ? AF_INET6 : AF_INET;
    // Not inherited by programs the daemon starts: a child holding a
    // session socket would keep the connection open after the session.
    int fd = socket(af, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? OS_BAD_SOCKET : fd;
}

int os_set_nonblocking(os_socket s)
{
    // Reads the flags first so that setting O_NONBLOCK keeps the others.
    int fl = fcntl(fd_of(s), F_GETFL);
    if (fl < 0 || fcntl(fd_of(s), F_SETFL, fl | O_NONBLOCK) < 0)
        return 0;
    return 1;
}

int os_set_reuseaddr(os_socket s)
{
    int one = 1;
    return setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 1 : 0;
}

int os_set_nodelay(os_socket s)
{
    int one = 1;
    return setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 1 : 0;
}

int os_bind_addr(os_socket s, const os_addr* a)
{
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(a, &ss);
    return bind(fd_of(s), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 1 : 0;
}

// The address text must be of the socket's own family. Without an address the family is taken from
// the socket, so the same call serves an IPv4 socket and the two-family one from os_listen_socket.
int os_bind(os_socket s, const char* addr, uint16_t port)
{
    os_addr a;
    if (addr && *addr) {
        if (!os_addr_parse(addr, &a)) {
            errno = EINVAL;
            return 0;
        }
    } else {
        int family = socket_family(s);
        if (family == OS_AF_UNSPEC)
            return 0;
        a.family = family; // all-zero bytes: every local address
    }
    a.port = port;
    return os_bind_addr(s, &a);
}

bool os_net_ipv6() { return true; }

// Only creates the socket and sets its family options; binding is left to the caller. IPV6_V6ONLY
// has to be settled here because it cannot be changed once the socket is bound.
os_socket os_listen_socket(const char* bindaddr)
{
    if (bindaddr && *bindaddr) {
        os_addr a;
        if (!os_addr_parse(bindaddr, &a)) {
            errno = EINVAL;
            return OS_BAD_SOCKET;
        }
        os_socket s = os_tcp_socket(a.family);
        // An address of its own is that address alone, never its v4-mapped
        // twins as well.
        if (s != OS_BAD_SOCKET && a.family == OS_AF_INET6) {
            int one = 1;
            setsockopt(fd_of(s), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        }
        return s;
    }
    os_socket s = os_tcp_socket(OS_AF_INET6);
    if (s != OS_BAD_SOCKET) {
        // One socket for both families, whatever the system's default
        // (net.ipv6.bindv6only) says.
        int zero = 0;
        if (setsockopt(fd_of(s), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0)
            return s;
        // An IPv6 socket that cannot take IPv4 callers is given up for an IPv4 one.
        close(fd_of(s));
    }
    // A kernel without IPv6 still answers IPv4 callers.
    return os_tcp_socket(OS_AF_INET);
}

int os_listen(os_socket s, int backlog) { return listen(fd_of(s), backlog) == 0 ? 1 : 0; }

int os_listen_backlog_max() { return SOMAXCONN; }

os_socket os_accept(os_socket s, os_addr* peer)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // accept4 sets close-on-exec in the same step, leaving no gap in which another thread could
    // start a program that inherits the socket. On Linux the new socket does not take over the
    // listener's O_NONBLOCK. A signal is not retried here: the caller sees OS_NET_EINTR.
    int fd = accept4(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0)
        return OS_BAD_SOCKET;
    if (peer)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), peer);
    return fd;
}

// Switches the socket to non-blocking, starts the connect, waits for writability and then puts the
// old mode back. The reason for a failure travels in err, since the later calls may overwrite
// errno. After a time-out the attempt is not cancelled here; closing the socket ends it.
int os_connect(os_socket s, const os_addr* to, int timeout_s)
{
    int fd = fd_of(s);
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return 0;
    if (!(fl & O_NONBLOCK) && fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return 0;
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(to, &ss);
    int ok = 1;
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        err = errno;
        // A connect interrupted by a signal goes on in the background, and calling it again would
        // not restart it, so EINTR is waited out just like EINPROGRESS.
        if (err == EINPROGRESS || err == EINTR) {
            short rev = 0;
            // A huge time-out must not wrap into a negative (endless) wait.
            int ms = timeout_s <= 0 ? -1 : timeout_s > INT_MAX / 1000 ? INT_MAX : timeout_s * 1000;
            int r = poll_one(fd, POLLOUT, ms, &rev);
            if (r < 0) {
                err = errno;
                ok = 0;
            } else if (r == 0) {
                err = ETIMEDOUT;
                ok = 0;
            } else {
                // A socket becomes writable when the connect fails as well as when it succeeds.
                // SO_ERROR tells which: it sets err to 0 for a connection, or to the reason, such
                // as ECONNREFUSED.
                socklen_t el = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0)
                    err = errno;
                ok = err == 0;
            }
        } else {
            ok = 0;
        }
    }
    if (!(fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl);
    if (!ok)
        errno = err;
    return ok;
}

// After a bind to port 0 this tells which port the system chose.
int os_getsockname(os_socket s, os_addr* out)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (out)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), out);
    return 1;
}

int os_getpeername(os_socket s, os_addr* out)
{
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (out)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), out);
    return 1;
}

// May take fewer than n bytes. MSG_NOSIGNAL turns a vanished peer into an EPIPE error in place of
// a SIGPIPE, which would end the process by default.
int64_t os_send(os_socket s, const void* buf, size_t n)
{
    ssize_t r;
    do
        r = send(fd_of(s), buf, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r;
}

// Only signals are retried; a would-block error comes back as -1 for the caller to test with
// os_net_would_block.
int64_t os_recv(os_socket s, void* buf, size_t n)
{
    ssize_t r;
    do
        r = recv(fd_of(s), buf, n, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

// Any value other than the first two shuts down both directions.
int os_shutdown(os_socket s, int how)
{
    int h = how == OS_SHUT_RD ? SHUT_RD : how == OS_SHUT_WR ? SHUT_WR : SHUT_RDWR;
    return shutdown(fd_of(s), h) == 0 ? 1 : 0;
}

void os_socket_abort(os_socket s)
{
    // Shutting down wakes every thread blocked on the socket (a listening
    // one included) and fails what comes after; the errno of a socket that
    // was never connected is of no interest here.
    int err = errno;
    shutdown(fd_of(s), SHUT_RDWR);
    errno = err;
}

// The handle is checked before it is narrowed to a descriptor. As with files, a failed close is
// not repeated, because the number may already belong to another thread.
int os_closesocket(os_socket s)
{
    if (s == OS_BAD_SOCKET) {
        errno = EBADF;
        return 0;
    }
    return close(fd_of(s)) == 0 ? 1 : 0;
}

int os_poll(os_socket s, int want, int timeout_ms)
{
    short events = 0;
    if (want & OS_POLL_READ)
        events |= POLLIN;
    if (want & OS_POLL_WRITE)
        events |= POLLOUT;
    short rev = 0;
    int r = poll_one(fd_of(s), events, timeout_ms, &rev);
    // Passes on both 0 for a time-out and -1 for an error, with errno still as poll left it.
    if (r <= 0)
        return r;
    // poll reports a descriptor that is not open as an event and not as a failure, so it is turned
    // into an error here. This comes before the hang-up test, which would otherwise be free to
    // call the socket ready.
    if (rev & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    if (rev & (POLLERR | POLLHUP))
        return want & (OS_POLL_READ | OS_POLL_WRITE);
    int ready = 0;
    if (rev & POLLIN)
        ready |= OS_POLL_READ;
    if (rev & POLLOUT)
        ready |= OS_POLL_WRITE;
    return ready & want;
}

// *out is cleared first, so it is empty after any failure. A result of 0 means at least one
// address.
int os_resolve(const char* name, int family, uint16_t port, std::vector<os_addr>* out)
{
    out->clear();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family == OS_AF_INET ? AF_INET : family == OS_AF_INET6 ? AF_INET6 : AF_UNSPEC;
    // Without a socket type getaddrinfo returns each address once per type; asking for TCP streams
    // alone avoids that.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(name ? name : "", nullptr, &hints, &res);
    if (rc != 0) {
        // EAI_SYSTEM says that the real reason is in errno, which is returned directly; the other
        // codes are mapped by os_resolver_error_code.
        if (rc == EAI_SYSTEM && errno != 0)
            return errno;
        return os_resolver_error_code(rc);
    }
    platform_detail::append_addrinfo(res, port, out);
    freeaddrinfo(res);
    // The resolver succeeded but nothing usable was appended, so the name is reported as unknown.
    if (out->empty())
        return os_resolver_error_code(EAI_NONAME);
    return 0;
}

int os_reverse_lookup(const os_addr* a, char* buf, size_t size)
{
    if (!a || !buf || size == 0)
        return 0;
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(a, &ss);
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name fail, where getnameinfo would otherwise return
    // its numeric form.
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return 0;
    std::strncpy(buf, host, size - 1);
    buf[size - 1] = '\0';
    return 1;
}

// Uses the reentrant look-up, whose strings live in the local buf, so threads do not share a
// result. An unknown name may return 0 with found null, so both are tested. The port arrives in
// network order.
uint16_t os_service_port(const char* name)
{
    if (!name || !*name)
        return 0;
    struct servent se;
    struct servent* found = nullptr;
    char buf[1024];
    if (getservbyname_r(name, "tcp", &se, buf, sizeof buf, &found) != 0 || !found)
        return 0;
    return ntohs(static_cast<uint16_t>(found->s_port));
}
