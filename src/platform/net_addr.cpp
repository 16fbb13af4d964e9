// The address helpers that need no system call, shared by every backend.
#include "platform/net.h"

#include <cstdio>
#include <cstring>

// Compares and converts addresses through the network-order bytes of os_addr, most significant
// byte first, so the host's own byte order never matters.
bool os_addr_same_host(const os_addr* a, const os_addr* b)
{
    if (a->family != b->family)
        return false;
    // An IPv4 address uses the first 4 bytes, so the other 12 stay out of the comparison.
    size_t n = a->family == OS_AF_INET6 ? 16 : 4;
    return std::memcmp(a->bytes, b->bytes, n) == 0;
}

int os_addr_ipv4(const os_addr* a, uint32_t* ipv4)
{
    if (!a || a->family != OS_AF_INET)
        return 0;
    if (ipv4)
        *ipv4 = (uint32_t(a->bytes[0]) << 24) | (uint32_t(a->bytes[1]) << 16) |
                (uint32_t(a->bytes[2]) << 8) | a->bytes[3];
    return 1;
}

os_addr os_addr_from_ipv4(uint32_t ipv4, uint16_t port)
{
    os_addr a;
    a.family = OS_AF_INET;
    a.bytes[0] = static_cast<uint8_t>(ipv4 >> 24);
    a.bytes[1] = static_cast<uint8_t>(ipv4 >> 16);
    a.bytes[2] = static_cast<uint8_t>(ipv4 >> 8);
    a.bytes[3] = static_cast<uint8_t>(ipv4);
    a.port = port;
    return a;
}

void os_addr_port_text(const os_addr* a, uint16_t port, char* buf, size_t size)
{
    if (!buf || size == 0)
        return;
    char text[64];
    os_addr_text(a, text, sizeof text);
    // An IPv6 address holds colons itself: the port is told apart by brackets.
    if (a && a->family == OS_AF_INET6)
        std::snprintf(buf, size, "[%s]:%u", text, (unsigned)port);
    else
        std::snprintf(buf, size, "%s:%u", text, (unsigned)port);
}
