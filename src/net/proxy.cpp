// The proxy client: reading the `proxy` and `socks` settings, finding the
// endpoint a call connects to, and the CONNECT, SOCKS4 and SOCKS5 exchanges
// over the connected socket. Replies are read a byte at a time, because
// whatever follows a reply already belongs to the session, and every wait
// for them shares one deadline. Credentials go to the wire only: no log
// line, at any level, shows them.
#include "net/proxy.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "config/config.h"
#include "log/log.h"
#include "ftn/hostlist.h"
#include "platform/sys.h"
#include "util/number.h"
#include "util/str.h"

namespace {

// The deadline when `timeout` is somehow not positive: a wait without one
// could hold the call, and its node's busy flag, for ever.
constexpr int FALLBACK_TIMEOUT_S = 300;

// The host and port part of a setting: up to its first '/'.
std::string setting_where(const char* setting)
{
    std::string s = setting;
    return s.substr(0, s.find('/'));
}

// Remote text for the log, control characters escaped.
std::string printable(const std::string& text)
{
    return str_printable(text.c_str());
}

// Waits for and reads the replies of one negotiation. Each failure is
// logged with the texts of the HTTP proxy or of the SOCKS server.
struct reply_reader {
    os_socket s;
    uint64_t deadline_ms;
    bool socks = false;

    int byte(uint8_t* out) const
    {
        uint64_t now = os_monotonic_ms();
        uint64_t left = deadline_ms > now ? deadline_ms - now : 0;
        int ready = os_poll(s, OS_POLL_READ, left > INT_MAX ? INT_MAX : (int)left);
        if (ready < 0) {
            if (socks)
                Log(4, "socks error: %s", error_text(os_net_errno()));
            else
                Log(4, "proxy error: %s", error_text(os_net_errno()));
            return 0;
        }
        if (ready == 0) {
            if (socks)
                Log(4, "socks timeout...");
            else
                Log(4, "proxy timeout...");
            return 0;
        }
        int64_t got = os_recv(s, out, 1);
        if (got < 0) {
            if (socks) {
                Log(2, "socks error: %s", error_text(os_net_errno()));
                Log(2, "connection closed by socks server...");
            } else {
                Log(2, "Proxy error: %s", error_text(os_net_errno()));
            }
            return 0;
        }
        if (got == 0) {
            if (socks)
                Log(2, "connection closed by socks server...");
            else
                Log(2, "Connection closed by proxy...");
            return 0;
        }
        return 1;
    }

    // Reads until buf holds `want` bytes (*have of them already there).
    int fill(uint8_t* buf, size_t* have, size_t want) const
    {
        while (*have < want) {
            if (!byte(buf + *have))
                return 0;
            ++*have;
        }
        return 1;
    }
};

int negotiation_limit_s(const config* cfg)
{
    int limit = cfg->timeout > 0 ? cfg->timeout : FALLBACK_TIMEOUT_S;
    if (cfg->connect_timeout > 0 && cfg->connect_timeout < limit)
        limit = cfg->connect_timeout;
    return limit;
}

// Where the HTTP proxy is to connect: the node, or the SOCKS server of a
// chain (its own port, 1080 when the setting names none).
std::string connect_target(const std::string& node_target, const config* cfg)
{
    if (!cfg->socks[0])
        return node_target;
    proxy_parts p = proxy_split(cfg->socks);
    uint16_t port = PROXY_SOCKS_PORT;
    if (!p.port_text.empty())
        port = proxy_port(p.port_text, "socks", PROXY_SOCKS_PORT);
    return host_port_text(p.host, port);
}

int http_connect(os_socket s, const std::string& node_target, const config* cfg,
                 const reply_reader& rd)
{
    proxy_parts p = proxy_split(cfg->proxy);
    Log(4, "connected to proxy %s", setting_where(cfg->proxy).c_str());

    std::string line = "CONNECT " + connect_target(node_target, cfg) + " HTTP/1.0";
    std::string request = line + "\r\n";
    if (!p.credentials.empty()) {
        // Basic credentials are user:password even when the password is empty.
        std::string pair = p.user + ":" + p.password;
        std::string b64(4 * ((pair.size() + 2) / 3) + 1, '\0');
        b64.resize(base64_encode(pair.data(), pair.size(), b64.data()));
        request += "Proxy-Authorization: basic " + b64 + "\r\n";
    }
    request += "\r\n";
    if (request.size() > PROXY_BUF) {
        Log(1, "proxy request longer than %d bytes", (int)PROXY_BUF);
        return 0;
    }
    if (!os_send_all(s, request.data(), request.size())) {
        Log(4, "Send to proxy error: %s", error_text(os_net_errno()));
        return 0;
    }
    Log(10, "sent proxy sockfd %d request: %s", (int)s, line.c_str());

    std::string head;
    for (;;) {
        uint8_t b;
        if (!rd.byte(&b))
            return 0;
        head += (char)b;
        size_t n = head.size();
        if ((n >= 4 && head.compare(n - 4, 4, "\r\n\r\n") == 0) ||
            (n >= 2 && head.compare(n - 2, 2, "\n\n") == 0))
            break;
        if (n >= PROXY_BUF - 1) {
            // The rest of such a head would reach the session as its data.
            std::string first;
            http_reply_open(head, &first);
            Log(2, "proxy reply longer than %d bytes (%s)", (int)PROXY_BUF - 1,
                printable(first).c_str());
            return 0;
        }
    }
    std::string first;
    if (!http_reply_open(head, &first)) {
        Log(2, "Connection rejected by proxy (%s)", printable(first).c_str());
        return 0;
    }
    return 1;
}

int socks4_connect(os_socket s, const std::string& host, uint16_t port, const config* cfg,
                   const reply_reader& rd)
{
    host_addrs* found = resolve_host(host.c_str(), nullptr);
    if (!found)
        return 0;
    // The server closes the connection after a refusal, so only the first
    // address can be asked for. The request has room for IPv4 alone.
    const os_addr* first = nullptr;
    for (const os_addr& a : found->addrs)
        if (a.family == OS_AF_INET) {
            first = &a;
            break;
        }
    if (!first) {
        Log(2, "socks4: IPv6 target %s (SOCKS4 carries IPv4 only)", host.c_str());
        free_host_addrs(found);
        return 0;
    }
    os_addr ip = *first;
    free_host_addrs(found);
    {
        char text[80];
        if (port == cfg->oport)
            os_addr_text(&ip, text, sizeof text);
        else
            os_addr_port_text(&ip, port, text, sizeof text);
        Log(4, "trying %s...", text);
    }
    uint8_t req[9] = {0x04, 0x01, (uint8_t)(port >> 8), (uint8_t)(port & 0xff),
                      ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3], 0x00};
    if (!os_send_all(s, req, sizeof req)) {
        Log(2, "socks error: %s", error_text(os_net_errno()));
        return 0;
    }
    uint8_t r[8];
    size_t have = 0;
    if (!rd.fill(r, &have, sizeof r))
        return 0;
    if (r[0] != 0) {
        Log(2, "Bad reply from socks server");
        return 0;
    }
    if (r[1] != 90) {
        Log(2, "connection rejected by socks4 server (%d)", r[1]);
        return 0;
    }
    return 1;
}

int socks5_connect(os_socket s, const std::string& host, uint16_t port, const proxy_parts& p,
                   const reply_reader& rd)
{
    // Each length goes to the server in one byte; a cut name or password
    // would only be refused, or worse, accepted for another account.
    if (p.user.size() > 255 || p.password.size() > 255) {
        Log(1, "socks5 user name or password longer than 255 bytes");
        return 0;
    }
    const bool with_user = !p.user.empty();
    const uint8_t offered = p.has_password ? 0x02 : 0x01;
    uint8_t greeting[4] = {0x05, (uint8_t)(with_user ? 2 : 1), 0x00, offered};
    if (!os_send_all(s, greeting, with_user ? 4 : 3)) {
        Log(2, "socks error: %s", error_text(os_net_errno()));
        return 0;
    }
    uint8_t r[PROXY_BUF] = {};
    size_t have = 0;
    // Only a method that was offered may be taken: anything else is a
    // server we do not understand.
    if (!rd.fill(r, &have, 2) || !(r[1] == 0x00 || (with_user && r[1] == offered))) {
        Log(1, "Auth. method not supported by socks5 server");
        return 0;
    }
    const int method = r[1];
    Log(6, "Socks5, Auth=%d", method);

    if (method == 0x02) {
        std::string auth;
        auth += '\x01';
        auth += (char)p.user.size();
        auth += p.user;
        auth += (char)p.password.size();
        auth += p.password;
        if (!os_send_all(s, auth.data(), auth.size())) {
            Log(2, "socks error: %s", error_text(os_net_errno()));
            return 0;
        }
        memset(r, 0, 2);
        have = 0;
        if (!rd.fill(r, &have, 2) || r[1] != 0x00) {
            Log(1, "Authentication failed (socks5 returns %02X%02X)", r[0], r[1]);
            return 0;
        }
    }

    std::string req("\x05\x01\x00", 3);
    os_addr ip;
    if (!host.empty() && host[0] >= '0' && host[0] <= '9' && os_addr_parse(host.c_str(), &ip) &&
        ip.family == OS_AF_INET) {
        req += '\x01';
        req.append(reinterpret_cast<const char*>(ip.bytes), 4);
    } else if (host.find(':') != std::string::npos && os_addr_parse(host.c_str(), &ip) &&
               ip.family == OS_AF_INET6) {
        req += '\x04';
        req.append(reinterpret_cast<const char*>(ip.bytes), 16);
    } else {
        // The server resolves the name: it may see names this host cannot.
        // Host-list names are shorter than 255 bytes, as the length byte needs.
        req += '\x03';
        req += (char)host.size();
        req += host;
    }
    req += (char)(port >> 8);
    req += (char)(port & 0xff);
    if (!os_send_all(s, req.data(), req.size())) {
        Log(2, "socks error: %s", error_text(os_net_errno()));
        return 0;
    }

    memset(r, 0, sizeof r);
    have = 0;
    if (!rd.fill(r, &have, 7))
        return 0;
    if (r[0] != 0x05) {
        Log(2, "Bad reply from socks server");
        return 0;
    }
    size_t size = socks5_reply_size(r);
    if (size == 0 && r[1] == 0x00) {
        // Where the tunnel's data would begin cannot be known.
        Log(2, "Bad reply from socks server");
        return 0;
    }
    if (size && !rd.fill(r, &have, size))
        return 0;
    if (r[1] != 0x00) {
        char text[64];
        Log(2, "%s", socks5_reply_text(r[1], text, sizeof text));
        return 0;
    }
    return 1;
}

int socks_connect(os_socket s, std::string* target, const config* cfg, reply_reader* rd)
{
    proxy_parts p = proxy_split(cfg->socks);
    Log(4, "connected to socks%c %s", p.slash ? '5' : '4', setting_where(cfg->socks).c_str());

    // The target was built as host:port ([v6-literal]:port) by the caller.
    std::string host, port_text;
    bool has_port = false;
    host_port_split(*target, &host, &port_text, &has_port);
    uint16_t port = (uint16_t)cfg->oport;
    if (has_port) port = (uint16_t)parse_decimal(port_text, 0, 65535).value_or(0);
    *target = host;
    rd->socks = true;
    return p.slash ? socks5_connect(s, *target, port, p, *rd)
                   : socks4_connect(s, *target, port, cfg, *rd);
}

} // namespace

uint16_t proxy_port(const std::string& text, const char* default_service, int default_port)
{
    const std::string& t = text.empty() ? std::string(default_service) : text;
    uint32_t port = 0;
    if (t[0] >= '0' && t[0] <= '9') {
        port = (uint32_t)parse_decimal(t, 0, 0xffff).value_or(0);
    } else {
        port = os_service_port(t.c_str());
    }
    if (port == 0 || port > 0xffff) {
        Log(2, "Port %s not found, try default %d", t.c_str(), default_port);
        return (uint16_t)default_port;
    }
    return (uint16_t)port;
}

host_addrs* proxy_endpoint(const config* cfg, uint16_t* port)
{
    const bool http = cfg->proxy[0] != 0;
    proxy_parts p = proxy_split(http ? cfg->proxy : cfg->socks);
    *port = http ? proxy_port(p.port_text, "squid", PROXY_HTTP_PORT)
                 : proxy_port(p.port_text, "socks", PROXY_SOCKS_PORT);
    host_addrs* found = resolve_host(p.host.c_str(), nullptr);
    if (!found)
        Log(1, "%s host %s not found", http ? "Proxy" : "Socks", p.host.c_str());
    return found;
}

int proxy_negotiate(os_socket s, std::string* target, const config* cfg)
{
    reply_reader rd{s, os_monotonic_ms() + (uint64_t)negotiation_limit_s(cfg) * 1000};
    int ok = 1;
    if (cfg->proxy[0])
        ok = http_connect(s, *target, cfg, rd);
    if (ok && cfg->socks[0])
        ok = socks_connect(s, target, cfg, &rd);
    if (!ok) {
        os_net_set_errno(OS_NET_EACCES);
        return 1;
    }
    return 0;
}

size_t base64_encode(const void* bytes, size_t len, char* out)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    size_t o = 0;
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < len) v |= in[i + 2];
        out[o++] = alphabet[v >> 18 & 63];
        out[o++] = alphabet[v >> 12 & 63];
        out[o++] = i + 1 < len ? alphabet[v >> 6 & 63] : '=';
        out[o++] = i + 2 < len ? alphabet[v & 63] : '=';
    }
    out[o] = '\0';
    return o;
}

int http_reply_open(const std::string& head, std::string* first_line)
{
    std::string line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    *first_line = line;
    // HTTP/<digits and dots> <three digits>[ <reason>]
    if (line.compare(0, 5, "HTTP/") != 0)
        return 0;
    size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 5)
        return 0;
    for (size_t i = 5; i < sp; i++)
        if (!((line[i] >= '0' && line[i] <= '9') || line[i] == '.'))
            return 0;
    if (line.compare(sp + 1, 3, "200") != 0)
        return 0;
    return line.size() == sp + 4 || line[sp + 4] == ' ';
}

size_t socks5_reply_size(const uint8_t* head)
{
    switch (head[3]) {
    case 0x01: return 10;
    case 0x03: return 7 + (size_t)head[4];
    case 0x04: return 22;
    default: return 0;
    }
}

const char* socks5_reply_text(int code, char* buf, size_t size)
{
    static const char* const texts[] = {
        nullptr,
        "general SOCKS5 server failure",
        "connection not allowed by ruleset (socks5)",
        "Network unreachable (socks5)",
        "Host unreachable (socks5)",
        "Connection refused (socks5)",
        "TTL expired (socks5)",
        "Command not supported by socks5",
        "Address type not supported",
    };
    if (code >= 1 && code <= 8)
        str_copy_n(buf, texts[code], size);
    else
        snprintf(buf, size, "Unknown reply (0x%02X) from socks5 server", code & 0xff);
    return buf;
}
