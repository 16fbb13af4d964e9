// Calls through an HTTP proxy that supports CONNECT, through a SOCKS server
// (version 4, or version 5 with an optional user name and password), or
// through both chained (the HTTP proxy reaches the SOCKS server, which
// reaches the node). The settings' syntax, the endpoint a call connects to,
// and the exchange that turns a connected socket into a tunnel. Answered
// sessions never use a proxy.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/proxy_setting.h"
#include "platform/net.h"

struct config;
struct host_addrs;

enum {
    PROXY_HTTP_PORT = 3128,  // HTTP proxy port when the system knows no "squid"
    PROXY_SOCKS_PORT = 1080, // SOCKS port when the system knows no "socks"
    PROXY_BUF = 1024,        // bytes of a request and of a reply, at most
};

// The port of a setting's port text: a decimal number when it begins with a
// digit, else a TCP service of the system's services database. An empty
// text asks for the service default_service. When neither gives a port in
// 1..65535: "Port %s not found, try default %d" (level 2) and default_port.
uint16_t proxy_port(const std::string& text, const char* default_service, int default_port);

// The proxy (when `proxy` is set) or SOCKS server a call connects to: its
// addresses (the caller frees them with free_host_addrs) and port, or null
// after "%s host %s not found" (level 1) when the host does not resolve.
host_addrs* proxy_endpoint(const config* cfg, uint16_t* port);

// Turns s, connected to the proxy or SOCKS server, into a tunnel to
// *target ("host:port"). With a SOCKS server the colon and port are cut off
// *target. 0 on success; 1 on failure, after logging why, with the socket
// error set to OS_NET_EACCES. Every reply is awaited for at most `timeout`
// seconds (`connect-timeout` when that is set and shorter), altogether.
int proxy_negotiate(os_socket s, std::string* target, const config* cfg);

// Base64 (RFC 4648 alphabet, the last group padded with '='); out needs
// 4 * ((len + 2) / 3) + 1 bytes. Returns the length of the text.
size_t base64_encode(const void* bytes, size_t len, char* out);

// The status of an HTTP reply head: 1 when its first line is an HTTP
// status line with the code 200, else 0. *first_line receives that line
// without its line end.
int http_reply_open(const std::string& head, std::string* first_line);

// The whole length of a SOCKS5 reply from its first five bytes, or 0 when
// the address type (byte 3) is unknown and the length cannot be known.
size_t socks5_reply_size(const uint8_t* head);
// The failure text of a SOCKS5 reply code (1..8, others "Unknown reply
// (0x%02X) from socks5 server") into buf.
const char* socks5_reply_text(int code, char* buf, size_t size);
