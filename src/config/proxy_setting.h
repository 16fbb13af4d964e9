// The syntax of the `proxy` and `socks` settings: taken apart for a call,
// and masked for the configuration dump.
#pragma once
#include <string>

// A `proxy` (host[:port][/user[/password]]) or `socks` setting
// (host[:port], or host[:port]/[user[/password]] for version 5) taken
// apart. A ':' counts only before the first '/', so a password may hold one.
// The host may be an IPv6 literal in brackets ([2001:db8::1]:3128).
struct proxy_parts {
    std::string host;         // without the brackets
    std::string port_text;    // empty when the setting names no port
    bool slash = false;       // a '/' follows host and port (SOCKS: version 5)
    std::string credentials;  // everything after the first '/'
    std::string user;         // credentials up to a further '/'
    bool has_password = false; // that further '/' is there
    std::string password;      // after it
};
proxy_parts proxy_split(const char* setting);

// The setting in the form the configuration dump shows: host and port as
// written; whatever follows the first '/' is masked.
std::string proxy_setting_shown(const char* setting);
