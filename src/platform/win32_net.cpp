// Winsock behind the platform's socket interface: the library asked for
// version 1.1, select() for readiness, FIONBIO for non-blocking mode.
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/sockaddr_conv.h"
#include "platform/sys.h"
#include "platform/win32_util.h"

// Offers callers TCP sockets, addresses and name lookup in terms of os_socket and os_addr, keeping
// SOCKET handles and sockaddr layouts inside. os_net_start must succeed before the socket calls,
// with os_net_stop to match it. Addresses pass through to_sockaddr on the way into Winsock and
// from_sockaddr on the way out; os_poll and the timed wait in os_connect share select_one. A
// mutex-guarded set is filled by os_set_nonblocking, read by os_connect and trimmed by
// os_closesocket. Socket failures are mostly left in the thread's Winsock error for os_net_errno,
// while os_resolve returns its code directly.
const int OS_NET_EWOULDBLOCK = WSAEWOULDBLOCK;
const int OS_NET_EINPROGRESS = WSAEINPROGRESS;
const int OS_NET_ECONNREFUSED = WSAECONNREFUSED;
const int OS_NET_ETIMEDOUT = WSAETIMEDOUT;
const int OS_NET_EINTR = WSAEINTR;
const int OS_NET_EINVAL = WSAEINVAL;
const int OS_NET_ECONNRESET = WSAECONNRESET;

int os_net_errno() { return WSAGetLastError(); }
void os_net_set_errno(int code) { WSASetLastError(code); }
bool os_net_would_block(int code) { return code == WSAEWOULDBLOCK; }

// Separates errors that concern one lost caller or a passing network state from those that mean
// the listener itself is unusable. WSAEWOULDBLOCK also gives true, by way of the default branch;
// WSAENOTSOCK, for example, gives false.
bool os_net_accept_transient(int code)
{
    switch (code) {
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENOBUFS:
        return true;
    default:
        return os_net_would_block(code);
    }
}

// Winsock counts successful startups, so each one needs its own os_net_stop. On failure the result
// is 0 and neither output is written.
int os_net_start(int* major, int* minor)
{
    WSADATA d;
    if (WSAStartup(MAKEWORD(1, 1), &d) != 0)
        return 0;
    // The major number sits in the low byte and the minor in the high one, so 0x0101 is read as 1
    // and 1.
    if (major)
        *major = LOBYTE(d.wVersion);
    if (minor)
        *minor = HIBYTE(d.wVersion);
    return 1;
}

void os_net_stop() { WSACleanup(); }

namespace {

SOCKET sock_of(os_socket s) { return static_cast<SOCKET>(s); }

using platform_detail::from_sockaddr;
using platform_detail::to_sockaddr;

// Entry points Windows 98's socket library lacks (IPv6 texts, getaddrinfo),
// looked up once; without them the calls below take the IPv4-only forms
// of Winsock 1.1.
struct ws2_api {
    decltype(&::getaddrinfo) get_addrinfo;
    decltype(&::freeaddrinfo) free_addrinfo;
    decltype(&::getnameinfo) get_nameinfo;
    decltype(&::inet_pton) pton;
    decltype(&::inet_ntop) ntop;
};

ws2_api& ws2_found()
{
    static ws2_api api = [] {
        ws2_api a;
        a.get_addrinfo = win32::system_fn<decltype(&::getaddrinfo)>("WS2_32.DLL", "getaddrinfo");
        a.free_addrinfo = win32::system_fn<decltype(&::freeaddrinfo)>("WS2_32.DLL", "freeaddrinfo");
        a.get_nameinfo = win32::system_fn<decltype(&::getnameinfo)>("WS2_32.DLL", "getnameinfo");
        a.pton = win32::system_fn<decltype(&::inet_pton)>("WS2_32.DLL", "inet_pton");
        a.ntop = win32::system_fn<decltype(&::inet_ntop)>("WS2_32.DLL", "inet_ntop");
        if (!a.get_addrinfo || !a.free_addrinfo)
            a.get_addrinfo = nullptr;
        return a;
    }();
    return api;
}

const ws2_api& ws2() { return ws2_found(); }

// Sockets are not inherited by programs the daemon starts: a child holding
// a session socket would keep the connection open after the session.
// Windows 9x has no handle flags (nor socket handles that a child inherits).
void not_inherited(SOCKET s)
{
    using set_info = BOOL(WINAPI*)(HANDLE, DWORD, DWORD);
    static const auto set_handle_information =
        win32::system_fn<set_info>("KERNEL32.DLL", "SetHandleInformation");
    if (set_handle_information && os_is_nt())
        set_handle_information(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

void win32::net_as_winsock_of_98() { ws2_found() = ws2_api{}; }

// An IPv6 text in the usual short form (the longest run of two or more
// zero groups written as "::"), for a socket library without inet_ntop.
void win32::ipv6_text(const uint8_t* b, char* out, size_t size)
{
    unsigned g[8];
    for (int i = 0; i < 8; i++)
        g[i] = static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0)
            j++;
        if (j - i > best_len && j - i >= 2) {
            best = i;
            best_len = j - i;
        }
        i = j > i ? j : i + 1;
    }
    std::string t;
    char part[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            t += "::";
            i += best_len - 1;
            continue;
        }
        if (!t.empty() && t.back() != ':')
            t += ':';
        std::snprintf(part, sizeof part, "%x", g[i]);
        t += part;
    }
    std::snprintf(out, size, "%s", t.c_str());
}

namespace {

// Finds the family from the bound name first and from the protocol info second. Anything other
// than AF_INET6 is reported as IPv4; OS_AF_UNSPEC means both queries failed, with the Winsock
// error still set by the second.
int socket_family(os_socket s)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        // An unbound socket has no name yet: ask for its protocol info.
        WSAPROTOCOL_INFOA info;
        int il = sizeof info;
        if (getsockopt(sock_of(s), SOL_SOCKET, SO_PROTOCOL_INFOA, reinterpret_cast<char*>(&info),
                       &il) != 0)
            return OS_AF_UNSPEC;
        return info.iAddressFamily == AF_INET6 ? OS_AF_INET6 : OS_AF_INET;
    }
    return ss.ss_family == AF_INET6 ? OS_AF_INET6 : OS_AF_INET;
}

// select() on one socket. Returns the ready bits of want (an exception,
// which is how a refused connect shows, counts as ready for everything
// asked), 0 on time-out, -1 on error.
int select_one(SOCKET s, int want, int timeout_ms)
{
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (want & OS_POLL_READ)
        FD_SET(s, &rd);
    if (want & OS_POLL_WRITE)
        FD_SET(s, &wr);
    // The exception set is watched whatever the caller wants, since a failed non-blocking connect
    // appears there and not in the write set.
    FD_SET(s, &ex);
    timeval tv;
    timeval* tvp = nullptr;
    // A negative timeout leaves tvp null, which makes select wait without limit; 0 polls and
    // returns at once. 1500 ms becomes 1 second and 500000 microseconds.
    if (timeout_ms >= 0) {
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        tvp = &tv;
    }
    // Winsock ignores the first argument, which other systems use for the highest descriptor plus
    // one. The sets are overwritten with the ready sockets, so they must be built anew for each
    // call.
    int r = select(0, &rd, &wr, &ex, tvp);
    if (r <= 0)
        return r;
    if (FD_ISSET(s, &ex))
        return want & (OS_POLL_READ | OS_POLL_WRITE);
    int ready = 0;
    if (FD_ISSET(s, &rd))
        ready |= OS_POLL_READ;
    if (FD_ISSET(s, &wr))
        ready |= OS_POLL_WRITE;
    return ready & want;
}

} // namespace

int os_addr_parse(const char* text, os_addr* out)
{
    if (!text || !*text)
        return 0;
    os_addr a;
    unsigned long v4 = inet_addr(text);
    if (v4 != INADDR_NONE || std::strcmp(text, "255.255.255.255") == 0) {
        a.family = OS_AF_INET;
        std::memcpy(a.bytes, &v4, 4);
    } else {
        in6_addr v6;
        if (ws2().pton) {
            if (ws2().pton(AF_INET6, text, &v6) != 1)
                return 0;
        } else {
            // Winsock 2's own reader; it knows IPv6 where a stack has it.
            sockaddr_in6 sa;
            int len = sizeof sa;
            std::memset(&sa, 0, sizeof sa);
            std::string copy(text);
            if (std::strchr(text, '[') || std::strchr(text, '%') ||
                WSAStringToAddressA(&copy[0], AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&sa),
                                    &len) != 0)
                return 0;
            v6 = sa.sin6_addr;
        }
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
    if (a && ws2().ntop) {
        if (a->family == OS_AF_INET)
            r = ws2().ntop(AF_INET, const_cast<uint8_t*>(a->bytes), tmp, sizeof tmp);
        else if (a->family == OS_AF_INET6)
            r = ws2().ntop(AF_INET6, const_cast<uint8_t*>(a->bytes), tmp, sizeof tmp);
    } else if (a && a->family == OS_AF_INET) {
        std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", a->bytes[0], a->bytes[1], a->bytes[2],
                      a->bytes[3]);
        r = tmp;
    } else if (a && a->family == OS_AF_INET6) {
        win32::ipv6_text(a->bytes, tmp, sizeof tmp);
        r = tmp;
    }
    if (!r)
        r = "0.0.0.0";
    std::strncpy(buf, r, size - 1);
    buf[size - 1] = '\0';
}

os_socket os_tcp_socket(int family)
{
    int af = family == OS_AF_INET6 ? AF_INET6 : AF_INET;
    SOCKET s = socket(af, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return OS_BAD_SOCKET;
    not_inherited(s);
    return static_cast<os_socket>(s);
}

namespace {

// Winsock cannot be asked for a socket's blocking mode, so the sockets
// made non-blocking here are remembered until they are closed.
win32::cs_lock g_nb_lock;
std::set<SOCKET> g_nonblocking;

bool query_nonblocking(SOCKET s)
{
    win32::cs_guard g(g_nb_lock);
    return g_nonblocking.count(s) != 0;
}

} // namespace

int os_set_nonblocking(os_socket s)
{
    u_long on = 1;
    if (ioctlsocket(sock_of(s), FIONBIO, &on) != 0)
        return 0;
    win32::cs_guard g(g_nb_lock);
    g_nonblocking.insert(sock_of(s));
    return 1;
}

int os_set_reuseaddr(os_socket)
{
    // Winsock's SO_REUSEADDR lets a second program bind a port that is in
    // use and steal its callers; a port left in TIME_WAIT binds again
    // without it anyway. So the option is deliberately not set.
    return 1;
}

// Turns off the Nagle algorithm, so small writes are sent without waiting for earlier data to be
// acknowledged.
int os_set_nodelay(os_socket s)
{
    BOOL one = TRUE;
    return setsockopt(sock_of(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0
               ? 1
               : 0;
}

int os_bind_addr(os_socket s, const os_addr* a)
{
    sockaddr_storage ss;
    int len = to_sockaddr(a, &ss);
    return bind(sock_of(s), reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 1 : 0;
}

int os_bind(os_socket s, const char* addr, uint16_t port)
{
    os_addr a;
    if (addr && *addr) {
        if (!os_addr_parse(addr, &a)) {
            // The parser need not set a Winsock error for bad text, so one is set here for a
            // caller that reads os_net_errno.
            WSASetLastError(WSAEINVAL);
            return 0;
        }
    } else {
        // With no address given, the family has to match the socket's own, because binding an IPv6
        // socket to an IPv4 address fails.
        int family = socket_family(s);
        if (family == OS_AF_UNSPEC)
            return 0;
        a.family = family;
    }
    a.port = port;
    return os_bind_addr(s, &a);
}

// Winsock 1.1, as the program was made for: IPv4 only.
bool os_net_ipv6() { return false; }

os_socket os_listen_socket(const char* bindaddr)
{
    if (bindaddr && *bindaddr) {
        os_addr a;
        if (!os_addr_parse(bindaddr, &a)) {
            WSASetLastError(WSAEINVAL);
            return OS_BAD_SOCKET;
        }
        if (a.family != OS_AF_INET) {
            WSASetLastError(WSAEAFNOSUPPORT);
            return OS_BAD_SOCKET;
        }
    }
    return os_tcp_socket(OS_AF_INET);
}

int os_listen(os_socket s, int backlog) { return listen(sock_of(s), backlog) == 0 ? 1 : 0; }

// The socket library is started as version 1.1, whose listen takes at most 5.
int os_listen_backlog_max() { return 5; }

os_socket os_accept(os_socket s, os_addr* peer)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    SOCKET c = accept(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len);
    if (c == INVALID_SOCKET)
        return OS_BAD_SOCKET;
    not_inherited(c);
    // An accepted socket inherits the listener's non-blocking mode here;
    // the interface promises a blocking one.
    u_long off = 0;
    ioctlsocket(c, FIONBIO, &off);
    if (peer)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), peer);
    return static_cast<os_socket>(c);
}

// Connects with a time limit by switching the socket to non-blocking mode, starting the connect
// and waiting for writability. A timeout of 0 or less waits without limit. A blocking socket is
// put back into blocking mode on success and on failure alike once the connect has been tried.
int os_connect(os_socket s, const os_addr* to, int timeout_s)
{
    SOCKET fd = sock_of(s);
    bool was_nonblocking = query_nonblocking(fd);
    u_long on = 1;
    if (!was_nonblocking && ioctlsocket(fd, FIONBIO, &on) != 0)
        return 0;
    sockaddr_storage ss;
    int len = to_sockaddr(to, &ss);
    int ok = 1;
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        err = WSAGetLastError();
        // These codes mean the connect is under way, not that it failed. An error of another kind
        // is final and skips the wait.
        if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) {
            int r = select_one(fd, OS_POLL_WRITE, timeout_s > 0 ? timeout_s * 1000 : -1);
            if (r < 0) {
                err = WSAGetLastError();
                ok = 0;
            } else if (r == 0) {
                err = WSAETIMEDOUT;
                ok = 0;
            } else {
                // Readiness alone does not prove success, since select_one also counts a refused
                // connect as ready. SO_ERROR holds the outcome: 0 for connected, otherwise the
                // reason, such as WSAECONNREFUSED.
                int el = sizeof err;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) != 0)
                    err = WSAGetLastError();
                ok = err == 0;
            }
        } else {
            ok = 0;
        }
    }
    if (!was_nonblocking) {
        u_long off = 0;
        ioctlsocket(fd, FIONBIO, &off);
    }
    // Set last because the ioctlsocket call above may replace the thread's error. A time-out in
    // particular exists only in err until this point.
    if (!ok)
        WSASetLastError(err);
    return ok;
}

int os_getsockname(os_socket s, os_addr* out)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (out)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), out);
    return 1;
}

int os_getpeername(os_socket s, os_addr* out)
{
    sockaddr_storage ss;
    int len = sizeof ss;
    if (getpeername(sock_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return 0;
    if (out)
        from_sockaddr(reinterpret_cast<sockaddr*>(&ss), out);
    return 1;
}

// May send less than n, so the caller has to advance by the result and call again. -1 reports an
// error, including would-block on a non-blocking socket.
int64_t os_send(os_socket s, const void* buf, size_t n)
{
    // Winsock takes an int length, so one call is capped at 0x40000000 bytes (1 GiB); a 3 GiB
    // request therefore needs at least three calls.
    int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int r = send(sock_of(s), static_cast<const char*>(buf), chunk, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Returns the bytes received, which may be fewer than n, or -1 on error. For a nonzero n, 0 means
// that the peer has closed its sending side.
int64_t os_recv(os_socket s, void* buf, size_t n)
{
    int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    int r = recv(sock_of(s), static_cast<char*>(buf), chunk, 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Any value other than OS_SHUT_RD and OS_SHUT_WR closes both directions. The handle stays open and
// still needs os_closesocket.
int os_shutdown(os_socket s, int how)
{
    int h = how == OS_SHUT_RD ? SD_RECEIVE : how == OS_SHUT_WR ? SD_SEND : SD_BOTH;
    return shutdown(sock_of(s), h) == 0 ? 1 : 0;
}

// Leaves the handle valid, so another thread blocked on it can wake and finish before
// os_closesocket is called. The caller's last error is kept.
void os_socket_abort(os_socket s)
{
    // Shutting down both ways makes a blocked select report the socket
    // ready and the next call fail or end; the error of a socket that was
    // never connected is of no interest.
    int err = WSAGetLastError();
    shutdown(sock_of(s), SD_BOTH);
    WSASetLastError(err);
}

int os_closesocket(os_socket s)
{
    if (s == OS_BAD_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return 0;
    }
    {
        win32::cs_guard g(g_nb_lock);
        g_nonblocking.erase(sock_of(s));
    }
    return closesocket(sock_of(s)) == 0 ? 1 : 0;
}

int os_poll(os_socket s, int want, int timeout_ms)
{
    return select_one(sock_of(s), want, timeout_ms);
}

namespace {

// Winsock 1.1's look-up: IPv4 only, the answer in a per-thread buffer of
// the socket library.
int resolve_v4(const char* name, int family, uint16_t port, std::vector<os_addr>* out)
{
    if (family == OS_AF_INET6)
        return WSAHOST_NOT_FOUND;
    hostent* he = gethostbyname(name ? name : "");
    if (!he)
        return WSAGetLastError() ? WSAGetLastError() : WSAHOST_NOT_FOUND;
    if (he->h_addrtype == AF_INET && he->h_length == 4)
        for (char** p = he->h_addr_list; *p; ++p) {
            os_addr a;
            a.family = OS_AF_INET;
            std::memcpy(a.bytes, *p, 4);
            a.port = port;
            platform_detail::add_unique(out, a);
        }
    return out->empty() ? WSAHOST_NOT_FOUND : 0;
}

} // namespace

int os_resolve(const char* name, int family, uint16_t port, std::vector<os_addr>* out)
{
    out->clear();
    if (!ws2().get_addrinfo)
        return resolve_v4(name, family, port, out);
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family == OS_AF_INET ? AF_INET : family == OS_AF_INET6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    int rc = ws2().get_addrinfo(name ? name : "", nullptr, &hints, &res);
    if (rc != 0)
        return rc;
    platform_detail::append_addrinfo(res, port, out);
    ws2().free_addrinfo(res);
    if (out->empty())
        return WSAHOST_NOT_FOUND;
    return 0;
}

int os_reverse_lookup(const os_addr* a, char* buf, size_t size)
{
    if (!a || !buf || size == 0)
        return 0;
    sockaddr_storage ss;
    int len = to_sockaddr(a, &ss);
    char host[NI_MAXHOST];
    if (!ws2().get_nameinfo) {
        if (a->family != OS_AF_INET)
            return 0;
        hostent* he = gethostbyaddr(reinterpret_cast<const char*>(a->bytes), 4, AF_INET);
        if (!he || !he->h_name)
            return 0;
        std::snprintf(host, sizeof host, "%s", he->h_name);
    } else if (ws2().get_nameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr,
                                  0, NI_NAMEREQD) != 0) {
        return 0;
    }
    std::strncpy(buf, host, size - 1);
    buf[size - 1] = '\0';
    return 1;
}

uint16_t os_service_port(const char* name)
{
    if (!name || !*name)
        return 0;
    // getservbyname's result lives in a per-thread buffer of Winsock's.
    servent* se = getservbyname(name, "tcp");
    // s_port is in network byte order. 0 stands for an unknown service, as it does for a missing
    // name.
    return se ? ntohs(static_cast<uint16_t>(se->s_port)) : 0;
}

const int OS_NET_EACCES = WSAEACCES;

// Picks out the accept errors caused by a shortage of sockets or buffers. WSAENOBUFS is in
// os_net_accept_transient too, so the order in which a caller asks matters.
bool os_net_accept_resource(int code)
{
    return code == WSAEMFILE || code == WSAENOBUFS;
}
