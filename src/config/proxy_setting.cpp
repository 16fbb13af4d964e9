// Taking the `proxy` and `socks` settings apart.
#include "config/proxy_setting.h"

#include "ftn/hostlist.h"

proxy_parts proxy_split(const char* setting)
{
    proxy_parts p;
    std::string s = setting ? setting : "";
    // Only the first two slashes divide: "h:1080/bob/a/b" gives user "bob" and password "a/b".
    size_t slash = s.find('/');
    std::string where = s.substr(0, slash);
    if (slash != std::string::npos) {
        p.slash = true;
        p.credentials = s.substr(slash + 1);
    }
    // An IPv6 literal is written in brackets: "[2001:db8::1]:3128".
    bool has_port = false;
    // Only the part before the slash is passed, so a colon in a password is not taken for a port.
    host_port_split(where, &p.host, &p.port_text, &has_port);
    size_t second = p.credentials.find('/');
    p.user = p.credentials.substr(0, second);
    if (second != std::string::npos) {
        p.has_password = true;
        p.password = p.credentials.substr(second + 1);
    }
    return p;
}

std::string proxy_setting_shown(const char* setting)
{
    std::string s = setting ? setting : "";
    size_t slash = s.find('/');
    // With nothing after the slash there is nothing to mask.
    if (slash == std::string::npos || slash + 1 == s.size())
        return s;
    // The mask has a fixed length, so it doesn't reveal the length of the credentials.
    return s.substr(0, slash + 1) + "********";
}
