// Replies of HTTP proxies and SOCKS servers: proxy_negotiate runs over a
// real loopback connection whose other end has already written the
// fuzzer's bytes and shut its sending side, so every negotiation ends
// (a stalled one on the one-second `timeout`). The first input byte picks
// the kind of negotiation, the rest is the server's answer:
//
//   0 HTTP CONNECT          1 HTTP CONNECT with credentials
//   2 SOCKS4                3 SOCKS5
//   4 SOCKS5, user only     5 SOCKS5, user and password
//   6 HTTP, then SOCKS4     7 HTTP with credentials, then SOCKS5 with both
//
// A negotiation that succeeds must have read exactly its replies, no byte
// of what follows them (that belongs to the session), and no log line may
// ever show the credentials.
#include <cstring>
#include <string>

#include "config/config.h"
#include "fuzz_common.h"
#include "net/proxy.h"
#include "platform/net.h"
#include "util/str.h"

namespace {

os_socket LISTENER = OS_BAD_SOCKET;
uint16_t PORT = 0;
config* CFG = nullptr;

// The credentials, plain and in their Base64 form ("alice:Zq9secret").
const char* const SECRETS[] = {"Zq9secret", "alice", "YWxpY2U"};
// Off when the server's own bytes hold one of them: a reply it logs may.
bool WATCH = true;

int watch_line(char* msg, size_t n, int* level)
{
    if (WATCH)
        for (const char* s : SECRETS)
            if (std::strstr(msg, s)) __builtin_trap();
    return fuzz::drop_line(msg, n, level);
}

struct mode {
    const char* proxy;
    const char* socks;
    const char* target;
};
const mode MODES[8] = {
    {"127.0.0.1:3128", "", "node.example:24554"},
    {"127.0.0.1:3128/alice/Zq9secret", "", "node.example:24554"},
    {"", "127.0.0.1:1080", "192.0.2.5:24554"},
    {"", "127.0.0.1:1080/", "node.example:24554"},
    {"", "127.0.0.1:1080/alice", "node.example:24554"},
    {"", "127.0.0.1:1080/alice/Zq9secret", "192.0.2.9:2000"},
    {"127.0.0.1:3128", "socks.example", "192.0.2.5:24554"},
    {"127.0.0.1:3128/alice/Zq9secret", "socks.example:9050/alice/Zq9secret", "node.example:24554"},
};

// How many bytes of the server's answer a successful negotiation of m
// takes, worked out from the bytes alone; npos when they do not hold a
// whole successful exchange (then success is itself a fault).
size_t replies_length(const mode& m, const std::string& in)
{
    const size_t bad = std::string::npos;
    size_t pos = 0;
    if (m.proxy[0]) {
        size_t n = 0;
        for (;;) {
            if (++n > in.size()) return bad;
            if ((n >= 4 && in.compare(n - 4, 4, "\r\n\r\n") == 0) ||
                (n >= 2 && in.compare(n - 2, 2, "\n\n") == 0))
                break;
        }
        pos = n;
    }
    if (!m.socks[0]) return pos;
    if (!std::strchr(m.socks, '/')) return pos + 8;
    if (pos + 2 > in.size()) return bad;
    const bool login = in[pos + 1] == 0x02;
    pos += 2;
    if (login) pos += 2;
    if (pos + 7 > in.size()) return bad;
    size_t size = socks5_reply_size(reinterpret_cast<const uint8_t*>(in.data()) + pos);
    if (size == 0) return bad;
    return pos + size <= in.size() ? pos + size : bad;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    log_set_hook(watch_line);
    CFG = new config;
    CFG->timeout = 1;
    LISTENER = os_tcp_socket(OS_AF_INET);
    if (os_bind(LISTENER, "127.0.0.1", 0) != 1 || os_listen(LISTENER, 4) != 1) __builtin_trap();
    os_addr at;
    if (os_getsockname(LISTENER, &at) != 1) __builtin_trap();
    PORT = at.port;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const mode& m = MODES[data[0] & 7];
    str_copy_n(CFG->proxy, m.proxy, sizeof CFG->proxy);
    str_copy_n(CFG->socks, m.socks, sizeof CFG->socks);

    os_socket ours = os_tcp_socket(OS_AF_INET);
    os_addr to = os_addr_from_ipv4(0x7f000001, PORT);
    if (!os_connect(ours, &to, 5)) __builtin_trap();
    os_socket server = os_accept(LISTENER, nullptr);
    if (server == OS_BAD_SOCKET) __builtin_trap();

    // The server's whole answer goes out before the negotiation begins, as
    // much of it as the connection takes without waiting.
    os_set_nonblocking(server);
    const char* answer = reinterpret_cast<const char*>(data + 1);
    size_t written = 0;
    while (written < size - 1) {
        int64_t n = os_send(server, answer + written, size - 1 - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    os_shutdown(server, OS_SHUT_WR);
    const std::string in(answer, written);
    WATCH = true;
    // The server's bytes reach the log escaped, and an escape's hex digits
    // can join the bytes after it into a secret ("\x1a" + "lice").
    const std::string raw(answer, size - 1);
    const std::string shown = str_printable(raw.c_str());
    for (const char* s : SECRETS)
        if (raw.find(s) != std::string::npos || shown.find(s) != std::string::npos) WATCH = false;

    std::string target = m.target;
    const int r = proxy_negotiate(ours, &target, CFG);
    if (r != 0 && r != 1) __builtin_trap();
    if (r == 0) {
        const size_t used = replies_length(m, in);
        if (used == std::string::npos) __builtin_trap();
        // The tunnel's first bytes are still there, all of them.
        std::string rest;
        char buf[4096];
        for (;;) {
            if (os_poll(ours, OS_POLL_READ, 5000) <= 0) __builtin_trap();
            int64_t n = os_recv(ours, buf, sizeof buf);
            if (n < 0) __builtin_trap();
            if (n == 0) break;
            rest.append(buf, (size_t)n);
        }
        if (rest != in.substr(used)) __builtin_trap();
        // A SOCKS server is handed the host alone.
        const std::string host = std::string(m.target).substr(0, std::strcspn(m.target, ":"));
        if (target != (m.socks[0] ? host : std::string(m.target))) __builtin_trap();
    }
    os_closesocket(ours);
    os_closesocket(server);
    return 0;
}
