// Conversion between os_addr and the socket library's address records,
// the same for both backends. A backend's source includes it after its own
// socket headers, whose types it names; nothing outside src/platform/ does.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/net.h"

namespace platform_detail {

inline int to_sockaddr(const os_addr* a, sockaddr_storage* ss)
{
    std::memset(ss, 0, sizeof *ss);
    if (a->family == OS_AF_INET6) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a->port);
        std::memcpy(&s6->sin6_addr, a->bytes, 16);
        return sizeof *s6;
    }
    sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a->port);
    std::memcpy(&s4->sin_addr, a->bytes, 4);
    return sizeof *s4;
}

inline void from_sockaddr(const sockaddr* sa, os_addr* a)
{
    *a = os_addr{};
    if (sa->sa_family == AF_INET) {
        const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(sa);
        a->family = OS_AF_INET;
        std::memcpy(a->bytes, &s4->sin_addr, 4);
        a->port = ntohs(s4->sin_port);
    } else if (sa->sa_family == AF_INET6) {
        const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
        a->port = ntohs(s6->sin6_port);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&s6->sin6_addr);
        static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(b, mapped, 12) == 0) {
            // An IPv4 caller on a dual-stack socket is an IPv4 caller.
            a->family = OS_AF_INET;
            std::memcpy(a->bytes, b + 12, 4);
        } else {
            a->family = OS_AF_INET6;
            std::memcpy(a->bytes, b, 16);
        }
    }
}

// Appends a unless out holds its address already.
inline void add_unique(std::vector<os_addr>* out, const os_addr& a)
{
    for (const os_addr& b : *out)
        if (os_addr_same_host(&a, &b))
            return;
    out->push_back(a);
}

// The addresses of a resolver's answer, in its order (it already weighs
// the families and the addresses this host can reach), each with port;
// duplicates and families other than IPv4 and IPv6 are left out.
inline void append_addrinfo(const addrinfo* res, uint16_t port, std::vector<os_addr>* out)
{
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6)
            continue;
        os_addr a;
        from_sockaddr(ai->ai_addr, &a);
        a.port = port;
        add_unique(out, a);
    }
}

} // namespace platform_detail
