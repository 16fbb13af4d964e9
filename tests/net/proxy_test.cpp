// The proxy client: the settings taken apart, port texts, the dump's form
// of a setting, Base64, reply parsing, and whole negotiations against a
// scripted server for every way a reply can be good, refused, cut short,
// endless, too long, malformed or slow.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/ftn_test_util.h"
#include "ftn/hostlist.h"
#include "net/proxy.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "support/scripted_proxy.h"
#include "util/str.h"

using namespace std::string_literals;
using proxy_test::hold;
using proxy_test::read_head;
using proxy_test::read_n;
using proxy_test::scripted_proxy;
using proxy_test::send;
using proxy_test::step;
using proxy_test::trickle;

namespace {

// The test resolver knows a name with an IPv4 address, one with an IPv6
// one, and one with both.
int resolve_one(const char* name, std::vector<os_addr>* out)
{
    os_addr six;
    os_addr_parse("2001:db8::6", &six);
    if (std::string(name) == "six.example") {
        out->push_back(six);
        return 0;
    }
    if (std::string(name) == "both.example") {
        out->push_back(six);
        out->push_back(os_addr_from_ipv4(0xc0000206, 0)); // 192.0.2.6
        return 0;
    }
    if (std::string(name) != "node.example") return 1;
    out->push_back(os_addr_from_ipv4(0xc0000205, 0)); // 192.0.2.5
    return 0;
}

class ProxyTest : public ::testing::Test {
protected:
    config cfg;
    ftn_test::log_capture log;

    void SetUp() override
    {
        resolve_set_resolver(resolve_one);
    }
    void TearDown() override { resolve_set_resolver(nullptr); }

    bool logged(const std::string& text, int level) { return log.has(text, level); }
    // Whether any line at any level contains what.
    bool anywhere(const std::string& what)
    {
        for (const ftn_test::log_line& l : log.lines())
            if (l.text.find(what) != std::string::npos) return true;
        return false;
    }
};

struct split_case {
    const char* setting;
    const char* host;
    const char* port_text;
    bool slash;
    const char* user;
    bool has_password;
    const char* password;
};

TEST_F(ProxyTest, SettingsTakenApart)
{
    const split_case cases[] = {
        {"proxy.example", "proxy.example", "", false, "", false, ""},
        {"proxy.example:8080", "proxy.example", "8080", false, "", false, ""},
        {"proxy.example:squid/u", "proxy.example", "squid", true, "u", false, ""},
        {"p:3128/user/pass", "p", "3128", true, "user", true, "pass"},
        // A ':' or '/' in a password is part of it.
        {"p/user/pa:ss/x", "p", "", true, "user", true, "pa:ss/x"},
        {"socks.example:1080/", "socks.example", "1080", true, "", false, ""},
        {"s/u/", "s", "", true, "u", true, ""},
        {"s//pw", "s", "", true, "", true, "pw"},
        // An IPv6 literal in brackets, with and without a port.
        {"[2001:db8::3]:8080/u/p:w", "2001:db8::3", "8080", true, "u", true, "p:w"},
        {"[::1]/", "::1", "", true, "", false, ""},
        {"[::1]", "::1", "", false, "", false, ""},
    };
    for (const split_case& c : cases) {
        proxy_parts p = proxy_split(c.setting);
        EXPECT_EQ(p.host, c.host) << c.setting;
        EXPECT_EQ(p.port_text, c.port_text) << c.setting;
        EXPECT_EQ(p.slash, c.slash) << c.setting;
        EXPECT_EQ(p.user, c.user) << c.setting;
        EXPECT_EQ(p.has_password, c.has_password) << c.setting;
        EXPECT_EQ(p.password, c.password) << c.setting;
    }
}

struct port_case {
    const char* text;
    const char* service;
    int def;
    int port;
    const char* line;  // level 2, or null for none
};

TEST_F(ProxyTest, PortTexts)
{
    const bool have_socks = os_service_port("socks") != 0;
    const bool have_squid = os_service_port("squid") != 0;
    const port_case cases[] = {
        {"8080", "squid", 3128, 8080, nullptr},
        // The port is the whole text: trailing junk names no port.
        {"8080x", "squid", 3128, 3128, "Port 8080x not found, try default 3128"},
        {"telnet", "squid", 3128, os_service_port("telnet"), nullptr},
        {"nosuchservice", "squid", 3128, 3128, "Port nosuchservice not found, try default 3128"},
        {"99999", "socks", 1080, 1080, "Port 99999 not found, try default 1080"},
        {"0", "socks", 1080, 1080, "Port 0 not found, try default 1080"},
    };
    ASSERT_NE(os_service_port("telnet"), 0) << "the services database lacks telnet";
    for (const port_case& c : cases) {
        log.clear();
        EXPECT_EQ(proxy_port(c.text, c.service, c.def), c.port) << c.text;
        if (c.line) {
            EXPECT_TRUE(logged(c.line, 2)) << c.text << ": " << log.last();
        } else {
            EXPECT_EQ(log.lines().size(), 0u) << c.text << ": " << log.last();
        }
    }
    // No port text asks for the service of the kind.
    log.clear();
    EXPECT_EQ(proxy_port("", "socks", 1080), have_socks ? os_service_port("socks") : 1080);
    EXPECT_EQ(logged("Port socks not found, try default 1080", 2), !have_socks);
    EXPECT_EQ(proxy_port("", "squid", 3128), have_squid ? os_service_port("squid") : 3128);
    EXPECT_EQ(logged("Port squid not found, try default 3128", 2), !have_squid);
}

TEST_F(ProxyTest, DumpFormHidesCredentials)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"proxy.example:3128", "proxy.example:3128"},
        {"socks.example:1080/", "socks.example:1080/"},
        {"p:3128/alice/Zq9secret", "p:3128/********"},
        {"p/alice", "p/********"},
        {"s//Zq9secret", "s/********"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_setting_shown(c.first), c.second) << c.first;
}

TEST_F(ProxyTest, Base64)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\x00"s, "//4A"},
        {"user:pass", "dXNlcjpwYXNz"},
    };
    for (const auto& c : cases) {
        char out[64];
        size_t n = base64_encode(c.first.data(), c.first.size(), out);
        EXPECT_EQ(std::string(out), c.second) << c.first;
        EXPECT_EQ(n, c.second.size()) << c.first;
    }
}

TEST_F(ProxyTest, HttpStatusLines)
{
    const std::pair<const char*, int> cases[] = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", 1},
        {"HTTP/1.1 200 OK\nVia: x\n\n", 1},
        {"HTTP/1.0 200\r\n\r\n", 1},
        {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 0},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", 0},
        {"HTTP/1.0 2000 OK\r\n\r\n", 0},
        {"HTTP/1.0  200 OK\r\n\r\n", 0},
        {"HTTP/x 200 OK\r\n\r\n", 0},
        {"garbage 200 garbage\r\n\r\n", 0},
        {"HTTP/1.0 403 not 200 OK\r\n\r\n", 0},
        {"\r\n\r\n", 0},
    };
    for (const auto& c : cases) {
        std::string line;
        EXPECT_EQ(http_reply_open(c.first, &line), c.second) << c.first;
        EXPECT_EQ(line, std::string(c.first).substr(0, std::string(c.first).find_first_of("\r\n")))
            << c.first;
    }
}

TEST_F(ProxyTest, Socks5ReplySizesAndTexts)
{
    const uint8_t v4[] = {5, 0, 0, 1, 127}, name[] = {5, 0, 0, 3, 20}, v6[] = {5, 0, 0, 4, 0},
                  odd[] = {5, 0, 0, 7, 0};
    EXPECT_EQ(socks5_reply_size(v4), 10u);
    EXPECT_EQ(socks5_reply_size(name), 27u);
    EXPECT_EQ(socks5_reply_size(v6), 22u);
    EXPECT_EQ(socks5_reply_size(odd), 0u);
    const std::pair<int, const char*> texts[] = {
        {1, "general SOCKS5 server failure"},
        {2, "connection not allowed by ruleset (socks5)"},
        {3, "Network unreachable (socks5)"},
        {4, "Host unreachable (socks5)"},
        {5, "Connection refused (socks5)"},
        {6, "TTL expired (socks5)"},
        {7, "Command not supported by socks5"},
        {8, "Address type not supported"},
        {9, "Unknown reply (0x09) from socks5 server"},
        {0xfe, "Unknown reply (0xFE) from socks5 server"},
    };
    for (const auto& t : texts) {
        char buf[64];
        EXPECT_STREQ(socks5_reply_text(t.first, buf, sizeof buf), t.second);
    }
}

// One negotiation against a scripted server.
struct nego_case {
    const char* name;
    const char* proxy;
    const char* socks;
    const char* target;
    std::vector<step> script;
    int result;                // 0 tunnel open, 1 failed
    std::string request;       // what the server read, exactly ("" not checked)
    const char* target_after;  // *target afterwards
    const char* line;          // a line that must be logged
    int level;
    std::string tail = "";     // bytes after the reply that must stay unread
    int timeout = 20;
};

const std::string OK_HEAD = "HTTP/1.0 200 Connection established\r\n\r\n";
const std::string V5_DONE = "\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38"s;
const std::string GREET_NONE = "\x05\x01\x00"s;
// A CONNECT to node.example:24554 with "alice"/"Zq9secret" and without.
const std::string CONNECT_PLAIN = "CONNECT node.example:24554 HTTP/1.0\r\n\r\n";
const std::string CONNECT_AUTH =
    "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic YWxpY2U6WnE5c2VjcmV0\r\n\r\n";
const std::string V5_NAME_REQ = "\x05\x01\x00\x03\x0cnode.example\x5f\xea"s;

TEST_F(ProxyTest, Negotiations)
{
    const std::string filler = "HTTP/1.0 200 OK\r\n" + std::string(1100, 'x');
    const std::string name20 = "\x05\x00\x00\x03\x14"s + std::string(20, 'n') + "\x04\x38"s;
    const nego_case cases[] = {
        {"http open, credentials sent", "127.0.0.1:1/alice/Zq9secret", "", "node.example:24554",
         {read_head(), send(OK_HEAD + "TAIL")}, 0, CONNECT_AUTH, "node.example:24554",
         "connected to proxy 127.0.0.1:1", 4, "TAIL"},
        {"http user without password", "p:1/alice", "", "node.example:24554",
         {read_head(), send(OK_HEAD)}, 0,
         "CONNECT node.example:24554 HTTP/1.0\r\nProxy-Authorization: basic YWxpY2U6\r\n\r\n",
         "node.example:24554", "connected to proxy p:1", 4},
        {"http status line alone, line feeds only", "p", "", "node.example:24554",
         {read_head(), send("HTTP/1.1 200\nVia: x\n\nTAIL")}, 0, CONNECT_PLAIN,
         "node.example:24554", "connected to proxy p", 4, "TAIL"},
        {"http 407", "p", "", "node.example:24554",
         {read_head(), send("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n")}, 1, "",
         "node.example:24554",
         "Connection rejected by proxy (HTTP/1.0 407 Proxy Authentication Required)", 2},
        {"http malformed status line", "p", "", "node.example:24554",
         {read_head(), send("SSH-2.0 200 \x1b[0m\r\n\r\n")}, 1, "", "node.example:24554",
         "Connection rejected by proxy (SSH-2.0 200 \\x1b[0m)", 2},
        {"http status line with bytes above 0x7f", "p", "", "node.example:24554",
         {read_head(), send("HTTP/1.0 403 \xff\xfe\r\n\r\n")}, 1, "", "node.example:24554",
         "Connection rejected by proxy (HTTP/1.0 403 \\xff\\xfe)", 2},
        {"http truncated", "p", "", "node.example:24554",
         {read_head(), send("HTTP/1.0 200 OK\r\n")}, 1, "", "node.example:24554",
         "Connection closed by proxy...", 2},
        {"http head longer than the buffer", "p", "", "node.example:24554",
         {read_head(), send(filler)}, 1, "", "node.example:24554",
         "proxy reply longer than 1023 bytes (HTTP/1.0 200 OK)", 2},
        {"http silent", "p", "", "node.example:24554", {read_head(), hold()}, 1, "",
         "node.example:24554", "proxy timeout...", 4, "", 1},
        {"http endless trickle", "p", "", "node.example:24554",
         {read_head(), trickle("HTTP/1.0 200 OK\r\n" + std::string(200, 'x'), 20)}, 1, "",
         "node.example:24554", "proxy timeout...", 4, "", 1},

        {"socks4 granted", "", "127.0.0.1:1", "node.example:24554",
         {read_n(9), send("\x00\x5a\x00\x00\x00\x00\x00\x00TAIL"s)}, 0,
         "\x04\x01\x5f\xea\xc0\x00\x02\x05\x00"s, "node.example", "connected to socks4 127.0.0.1:1",
         4, "TAIL"},
        {"socks4 other port", "", "s", "node.example:2000",
         {read_n(9), send("\x00\x5a\x00\x00\x00\x00\x00\x00"s)}, 0,
         "\x04\x01\x07\xd0\xc0\x00\x02\x05\x00"s, "node.example", "trying 192.0.2.5:2000...", 4},
        {"socks4 rejected", "", "s", "node.example:24554",
         {read_n(9), send("\x00\x5b\x00\x00\x00\x00\x00\x00"s)}, 1, "", "node.example",
         "connection rejected by socks4 server (91)", 2},
        {"socks4 bad version", "", "s", "node.example:24554",
         {read_n(9), send("\x04\x5a\x00\x00\x00\x00\x00\x00"s)}, 1, "", "node.example",
         "Bad reply from socks server", 2},
        {"socks4 target unknown here", "", "s", "elsewhere.example:24554", {hold()}, 1, "",
         "elsewhere.example", "elsewhere.example: unknown host", 1},
        {"socks4 truncated", "", "s", "node.example:24554", {read_n(9), send("\x00\x5a\x00"s)},
         1, "", "node.example", "connection closed by socks server...", 2},
        // The request has room for IPv4 only: nothing is sent.
        {"socks4 IPv6 target", "", "s", "[2001:db8::1]:24554", {hold()}, 1, "", "2001:db8::1",
         "socks4: IPv6 target 2001:db8::1 (SOCKS4 carries IPv4 only)", 2},
        {"socks4 name with both families", "", "s", "both.example:24554",
         {read_n(9), send("\x00\x5a\x00\x00\x00\x00\x00\x00"s)}, 0,
         "\x04\x01\x5f\xea\xc0\x00\x02\x06\x00"s, "both.example", "trying 192.0.2.6...", 4},
        {"socks4 name with IPv6 only", "", "s", "six.example:24554", {hold()}, 1, "", "six.example",
         "socks4: IPv6 target six.example (SOCKS4 carries IPv4 only)", 2},

        {"socks5 name sent unresolved", "", "s:1/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send(V5_DONE + "TAIL")}, 0,
         GREET_NONE + V5_NAME_REQ, "node.example", "connected to socks5 s:1", 4, "TAIL"},
        {"socks5 dotted target", "", "s/", "192.0.2.9:2000",
         {read_n(3), send("\x05\x00"s), read_n(10), send(V5_DONE)}, 0,
         GREET_NONE + "\x05\x01\x00\x01\xc0\x00\x02\x09\x07\xd0"s, "192.0.2.9", "Socks5, Auth=0", 6},
        {"socks5 IPv6 target", "", "s/", "[2001:db8::1]:2000",
         {read_n(3), send("\x05\x00"s), read_n(22), send(V5_DONE)}, 0,
         GREET_NONE + "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x07\xd0"s,
         "2001:db8::1", "Socks5, Auth=0", 6},
        {"socks5 reply with a 20-byte name", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send(name20 + "TAIL")}, 0, "", "node.example",
         "Socks5, Auth=0", 6, "TAIL"},
        {"socks5 reply with an IPv6 address", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19),
          send("\x05\x00\x00\x04"s + std::string(18, '\0') + "TAIL")},
         0, "", "node.example", "Socks5, Auth=0", 6, "TAIL"},
        {"socks5 user and password", "", "s/alice/Zq9secret", "node.example:24554",
         {read_n(4), send("\x05\x02"s), read_n(17), send("\x01\x00"s), read_n(19), send(V5_DONE)},
         0,
         "\x05\x02\x00\x02"s + "\x01\x05" "alice\x09" "Zq9secret" + V5_NAME_REQ,
         "node.example", "Socks5, Auth=2", 6},
        {"socks5 user without password", "", "s/alice", "node.example:24554",
         {read_n(4), send("\x05\x01"s), read_n(19), send(V5_DONE)}, 0,
         "\x05\x02\x00\x01"s + V5_NAME_REQ, "node.example", "Socks5, Auth=1", 6},
        {"socks5 credentials chosen away", "", "s/alice/Zq9secret", "node.example:24554",
         {read_n(4), send("\x05\x00"s), read_n(19), send(V5_DONE)}, 0,
         "\x05\x02\x00\x02"s + V5_NAME_REQ, "node.example", "Socks5, Auth=0", 6},
        {"socks5 password refused", "", "s/alice/Zq9secret", "node.example:24554",
         {read_n(4), send("\x05\x02"s), read_n(17), send("\x01\x01"s)}, 1, "", "node.example",
         "Authentication failed (socks5 returns 0101)", 1},
        {"socks5 password reply cut short", "", "s/alice/Zq9secret", "node.example:24554",
         {read_n(4), send("\x05\x02"s), read_n(17), send("\x01"s)}, 1, "", "node.example",
         "Authentication failed (socks5 returns 0100)", 1},
        {"socks5 no acceptable method", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\xff"s)}, 1, "", "node.example",
         "Auth. method not supported by socks5 server", 1},
        {"socks5 method not offered", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x02"s)}, 1, "", "node.example",
         "Auth. method not supported by socks5 server", 1},
        {"socks5 silent after the greeting", "", "s/", "node.example:24554", {read_n(3), hold()},
         1, "", "node.example", "socks timeout...", 4, "", 1},
        {"socks5 refused target", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send("\x05\x05\x00\x01\0\0\0\0\0\0"s)}, 1, "",
         "node.example", "Connection refused (socks5)", 2},
        {"socks5 unknown code", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send("\x05\x42\x00\x01\0\0\0\0\0\0"s)}, 1, "",
         "node.example", "Unknown reply (0x42) from socks5 server", 2},
        {"socks5 bad version", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send("\x04\x00\x00\x01\0\0\0\0\0\0"s)}, 1, "",
         "node.example", "Bad reply from socks server", 2},
        {"socks5 unknown address type", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send("\x05\x00\x00\x07\0\0\0\0\0\0"s)}, 1, "",
         "node.example", "Bad reply from socks server", 2},
        {"socks5 truncated reply", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), send("\x05\x00\x00\x01\x7f"s)}, 1, "",
         "node.example", "connection closed by socks server...", 2},
        {"socks5 reply dripping", "", "s/", "node.example:24554",
         {read_n(3), send("\x05\x00"s), read_n(19), trickle(V5_DONE, 300)}, 1, "",
         "node.example", "socks timeout...", 4, "", 1},

        {"chain, port of the socks server", "p:1", "socks.example:9050/", "node.example:24554",
         {read_head(), send(OK_HEAD), read_n(3), send("\x05\x00"s), read_n(19), send(V5_DONE + "TAIL")},
         0, "CONNECT socks.example:9050 HTTP/1.0\r\n\r\n" + GREET_NONE + V5_NAME_REQ, "node.example",
         "connected to socks5 socks.example:9050", 4, "TAIL"},
        {"chain, default socks port", "p:1", "socks.example", "node.example:24554",
         {read_head(), send(OK_HEAD), read_n(9), send("\x00\x5a\x00\x00\x00\x00\x00\x00"s)}, 0,
         "CONNECT socks.example:1080 HTTP/1.0\r\n\r\n\x04\x01\x5f\xea\xc0\x00\x02\x05\x00"s,
         "node.example", "connected to socks4 socks.example", 4},
        {"chain to an IPv6 socks server, IPv6 target", "[::1]:1", "[2001:db8::2]:9050/",
         "[2001:db8::1]:24554",
         {read_head(), send(OK_HEAD), read_n(3), send("\x05\x00"s), read_n(22), send(V5_DONE)}, 0,
         "CONNECT [2001:db8::2]:9050 HTTP/1.0\r\n\r\n" + GREET_NONE +
             "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x5f\xea"s,
         "2001:db8::1", "connected to socks5 [2001:db8::2]:9050", 4},
        {"http IPv6 target", "p", "", "[2001:db8::1]:24555", {read_head(), send(OK_HEAD)}, 0,
         "CONNECT [2001:db8::1]:24555 HTTP/1.0\r\n\r\n", "[2001:db8::1]:24555",
         "connected to proxy p", 4},
        {"chain, proxy refuses", "p:1", "socks.example/", "node.example:24554",
         {read_head(), send("HTTP/1.0 403 Forbidden\r\n\r\n")}, 1, "", "node.example:24554",
         "Connection rejected by proxy (HTTP/1.0 403 Forbidden)", 2},
    };
    for (const nego_case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        scripted_proxy server(c.script);
        ASSERT_TRUE(server.start());
        str_copy_n(cfg.proxy, c.proxy, sizeof cfg.proxy);
        str_copy_n(cfg.socks, c.socks, sizeof cfg.socks);
        cfg.timeout = c.timeout;
        os_socket s = os_tcp_socket(OS_AF_INET);
        os_addr to = os_addr_from_ipv4(0x7f000001, server.port());
        ASSERT_TRUE(os_connect(s, &to, 5));

        std::string target = c.target;
        int err = 0;
        auto run = std::async(std::launch::async, [&] {
            int r = proxy_negotiate(s, &target, &cfg);
            err = os_net_errno();
            return r;
        });
        // Far beyond every case's own limit: a hang is a failure, not a wait.
        if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the negotiation hangs";
            os_socket_abort(s);
        }
        int r = run.get();
        EXPECT_EQ(r, c.result);
        if (r) {
            EXPECT_EQ(err, OS_NET_EACCES);
        }
        EXPECT_EQ(target, c.target_after);
        EXPECT_TRUE(logged(c.line, c.level)) << "last line: " << log.last();
        if (!c.tail.empty()) {
            std::string got;
            uint64_t deadline = os_monotonic_ms() + 10000;
            while (got.size() < c.tail.size() && os_monotonic_ms() < deadline) {
                char b;
                if (os_poll(s, OS_POLL_READ, 100) > 0 && os_recv(s, &b, 1) == 1) got += b;
            }
            EXPECT_EQ(got, c.tail);
        }
        os_closesocket(s);
        server.stop();
        if (!c.request.empty()) {
            EXPECT_EQ(server.received(0), c.request);
        }
        EXPECT_FALSE(anywhere("Zq9secret"));
        EXPECT_FALSE(anywhere("alice"));
        EXPECT_FALSE(anywhere("YWxpY2U"));
    }
}

TEST_F(ProxyTest, TheRequestTraceShowsNoCredentials)
{
    scripted_proxy server({read_head(), send(OK_HEAD)});
    ASSERT_TRUE(server.start());
    str_copy_n(cfg.proxy, "127.0.0.1:1/alice/Zq9secret", sizeof cfg.proxy);
    os_socket s = os_tcp_socket(OS_AF_INET);
    os_addr to = os_addr_from_ipv4(0x7f000001, server.port());
    ASSERT_TRUE(os_connect(s, &to, 5));
    std::string target = "node.example:24554";
    EXPECT_EQ(proxy_negotiate(s, &target, &cfg), 0);
    os_closesocket(s);
    EXPECT_TRUE(logged("sent proxy sockfd " + std::to_string(s) +
                           " request: CONNECT node.example:24554 HTTP/1.0",
                       10));
    EXPECT_FALSE(anywhere("Proxy-Authorization"));
}

} // namespace
