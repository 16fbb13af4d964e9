// Handlers of the keywords that name network endpoints: `bindaddr` and the
// `proxy` and `socks` settings. An address is checked when it is read, so
// that a mistyped one is a configuration error with its file and line, not
// a failure when the daemon starts listening or calls.
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/config_error.h"
#include "config/handlers.h"
#include "config/proxy_setting.h"
#include "ftn/hostlist.h"
#include "platform/net.h"
#include "util/str.h"

namespace {

const char* const NO_IPV6 = "%s: IPv6 addresses are not supported on this system";

} // namespace

// A numeric IPv4 or IPv6 address, an IPv6 one with or without brackets;
// stored without them.
CONFIG_HANDLER(handle_bindaddr) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    std::string text = argv[0];
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    const size_t cap = static_cast<size_t>(row->arg1);
    if (text.size() >= cap)
        return config_error("%s: value longer than %d characters", row->keyword, static_cast<int>(cap - 1));
    // Told apart by its colons: a system without IPv6 may not read it at all.
    if (!os_net_ipv6() && text.find(':') != std::string::npos) return config_error(NO_IPV6, argv[0]);
    os_addr a;
    if (!os_addr_parse(text.c_str(), &a))
        return config_error("%s: not an IPv4 or IPv6 address", argv[0]);
    str_copy_n(static_cast<char*>(row->field(cfg)), text.c_str(), cap);
    return 1;
}

// The setting as written; a bracketed host must be an IPv6 literal.
CONFIG_HANDLER(handle_proxy) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    const size_t cap = static_cast<size_t>(row->arg1);
    if (strlen(argv[0]) >= cap)
        return config_error("%s: value longer than %d characters", row->keyword, static_cast<int>(cap - 1));
    std::string where = argv[0];
    where = where.substr(0, where.find('/'));
    if (!where.empty() && where[0] == '[') {
        if (!os_net_ipv6()) return config_error(NO_IPV6, where.c_str());
        std::string host, port;
        bool has_port = false;
        os_addr a;
        if (!host_port_split(where, &host, &port, &has_port) || !os_addr_parse(host.c_str(), &a) ||
            a.family != OS_AF_INET6)
            return config_error("%s: not an IPv6 address", where.c_str());
    }
    str_copy_n(static_cast<char*>(row->field(cfg)), argv[0], cap);
    return 1;
}
