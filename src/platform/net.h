// TCP sockets for everything above the platform layer: creation, options,
// connect with a time-out, listen and accept, send and receive, readiness
// waits, addresses as text, and name and service look-ups. Callers never
// include a system socket header. Failures leave the socket error in
// os_net_errno(), whose text is error_text(os_net_errno()).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// A socket handle; wide enough for every platform's own handle type.
using os_socket = int64_t;
constexpr os_socket OS_BAD_SOCKET = -1;

// Socket error codes callers test for (values differ per platform).
extern const int OS_NET_EWOULDBLOCK;
extern const int OS_NET_EINPROGRESS;
extern const int OS_NET_ECONNREFUSED;
extern const int OS_NET_ETIMEDOUT;
extern const int OS_NET_EINTR;
extern const int OS_NET_EINVAL;
extern const int OS_NET_ECONNRESET;
extern const int OS_NET_EACCES;   // access denied: a refused proxy negotiation

int os_net_errno();              // last socket error of the calling thread
void os_net_set_errno(int code);
// True for every code meaning "try again later" on a non-blocking socket.
bool os_net_would_block(int code);
// True for an accept error that concerns only the connection being taken
// (it was aborted, or a network error of its own was passed on): the
// listening socket is fine and the next accept may succeed.
bool os_net_accept_transient(int code);
// True for an accept error saying that the process or the system is out of
// descriptors or memory for now: accepting may work again once some are
// given back.
bool os_net_accept_resource(int code);

// The socket library. On start *major and *minor receive the version the
// library offers; 1 started, 0 failed. POSIX has nothing to start: it
// always answers 1 with version 1.1.
int os_net_start(int* major, int* minor);
void os_net_stop();

// Address families of os_addr (the platform layer's own numbers).
enum { OS_AF_UNSPEC = 0, OS_AF_INET = 4, OS_AF_INET6 = 6 };

// An IP address and port. bytes holds the address in network order (the
// first 4 bytes for IPv4); port is in host order.
struct os_addr {
    int family = OS_AF_UNSPEC;
    uint8_t bytes[16] = {};
    uint16_t port = 0;
};

// A numeric address text (dotted IPv4 in the forms the system's classic
// converter reads, or IPv6); 1 and fills *out, else 0. The port is set to 0.
int os_addr_parse(const char* text, os_addr* out);
// The address alone (no port) as text, e.g. "127.0.0.1" or "2001:db8::1"
// (IPv6 in the RFC 5952 form); always terminated. Thread-safe. This is the
// one place an address becomes text.
void os_addr_text(const os_addr* a, char* buf, size_t size);
// The address and a port as text: "127.0.0.1:24554", "[2001:db8::1]:24554".
void os_addr_port_text(const os_addr* a, uint16_t port, char* buf, size_t size);
// True when this backend carries IPv6 (sockets, look-ups, listening); the
// Windows backend speaks IPv4 only.
bool os_net_ipv6();
// Same family and address bytes; ports are not compared.
bool os_addr_same_host(const os_addr* a, const os_addr* b);
// IPv4 address of a (host order) into *ipv4: 1, or 0 when a is not IPv4.
int os_addr_ipv4(const os_addr* a, uint32_t* ipv4);
os_addr os_addr_from_ipv4(uint32_t ipv4, uint16_t port); // host order in

// A TCP socket of the family (OS_AF_INET or OS_AF_INET6), blocking.
os_socket os_tcp_socket(int family);
int os_set_nonblocking(os_socket s);    // 1 ok, 0 failed
int os_set_reuseaddr(os_socket s);      // SO_REUSEADDR on; 1 ok, 0 failed
int os_set_nodelay(os_socket s);        // send small blocks at once (no Nagle delay); 1 ok
// Binds to a numeric address text, or to every local address of the
// socket's family when addr is null or empty; port 0 takes any port.
int os_bind(os_socket s, const char* addr, uint16_t port); // 1 ok, 0 failed
int os_bind_addr(os_socket s, const os_addr* a);           // 1 ok, 0 failed
// A TCP socket to listen on bindaddr (a numeric address text), of that
// address's family. Without one (null or empty) a socket that answers
// callers of both families (IPv6 with v4-mapped callers) where the system
// has IPv6, else an IPv4 one; os_bind with no address then takes every
// local address. OS_BAD_SOCKET on failure (also for a bindaddr that is no
// address, with OS_NET_EINVAL).
os_socket os_listen_socket(const char* bindaddr);
int os_listen(os_socket s, int backlog);                   // 1 ok, 0 failed
// The longest queue of unaccepted callers the platform lets a listener ask
// for (a burst of callers beyond it waits out the caller's SYN retries).
int os_listen_backlog_max();
// The accepted socket (blocking) with the peer's address in *peer when not
// null, or OS_BAD_SOCKET.
os_socket os_accept(os_socket s, os_addr* peer);
// Connects, waiting at most timeout_s seconds (0: as long as the system's
// own connect takes). 1 connected, 0 failed: os_net_errno() has the reason,
// OS_NET_ETIMEDOUT when the time-out passed. The socket's blocking mode is
// the same afterwards as before.
int os_connect(os_socket s, const os_addr* to, int timeout_s);
int os_getsockname(os_socket s, os_addr* out); // 1 ok, 0 failed
int os_getpeername(os_socket s, os_addr* out); // 1 ok, 0 failed

// Bytes sent or received; -1 on error (a would-block error included);
// os_recv gives 0 when the peer closed the connection. Sending never
// raises a signal when the peer has gone.
int64_t os_send(os_socket s, const void* buf, size_t n);
int64_t os_recv(os_socket s, void* buf, size_t n);
// All n bytes, in as many sends as it takes; false when a send fails or
// takes nothing (a would-block error included).
bool os_send_all(os_socket s, const void* buf, size_t n);

enum { OS_SHUT_RD = 0, OS_SHUT_WR = 1, OS_SHUT_RDWR = 2 };
int os_shutdown(os_socket s, int how); // 1 ok, 0 failed
// Makes every blocked and later operation on the socket fail or end at once,
// from any thread, without releasing the handle: the owner still closes it.
// This is how one thread stops another's connection; closing a socket that
// another thread still uses could hand its number to a new file meanwhile.
void os_socket_abort(os_socket s);
int os_closesocket(os_socket s); // 1 ok, 0 failed

// Waits until the socket is readable and/or writable as asked (a listening
// socket is readable when a connection waits), for at most timeout_ms
// milliseconds (negative: no limit). Returns the ready bits among those
// asked, 0 on time-out, -1 on error. An error or hang-up on the socket
// reports it ready for everything asked, so that the next call shows why.
enum { OS_POLL_READ = 1, OS_POLL_WRITE = 2 };
int os_poll(os_socket s, int want, int timeout_ms);

// Resolves a host name (or numeric text) to addresses usable with
// os_connect, in the resolver's order, duplicates removed, each with the
// given port.
// family OS_AF_INET asks for IPv4 only, OS_AF_UNSPEC for both. Returns 0
// and fills *out, or an error code for error_text() (resolver errors pass
// through os_resolver_error_code).
int os_resolve(const char* name, int family, uint16_t port, std::vector<os_addr>* out);
// The registered host name of the address into buf: 1, or 0 when it has
// none (numeric forms are never returned). Safe to call from several
// threads at once: a slow answer for one address holds up no other.
int os_reverse_lookup(const os_addr* a, char* buf, size_t size);
// The port (host order) of a TCP service of the system's services
// database, or 0 when it has no such service.
uint16_t os_service_port(const char* name);
