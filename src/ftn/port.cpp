// Port texts of host lists and the iport/oport keywords: a service name of
// the system's services database or a decimal number.
#include <cstdint>

#include "log/log.h"
#include "ftn/hostlist.h"
#include "util/number.h"

int parse_port(const char* text)
{
    uint16_t port;
    port = os_service_port(*text ? text : "norvp");
    if (port)
        return port;
    if (!*text)
        return NORVP_PORT;
    if (*text >= '0' && *text <= '9') {
        // The whole text must be the number: "24554x" or "70000" would
        // otherwise become some other port (70000 wraps to 4464).
        if (auto v = parse_decimal(text, 0, 65535))
            return static_cast<int>(*v);
    }
    Log(1, "%s: incorrect port", text);
    return 0;
}
