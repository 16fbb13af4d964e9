// Host-list items (separators, quotes, escapes, "*", ports), port texts and
// host resolution with its log lines.
#include <gtest/gtest.h>

#include <string>

#include "ftn/ftn_test_util.h"
#include "ftn/hostlist.h"
#include "util/str.h"

using namespace ftn_test;

namespace {

class HostListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        str_copy_n(cfg.root_domain, "nodes.example.", sizeof cfg.root_domain);
        cfg.oport = 24601;
    }
    config cfg;
    ftn_addr node = addr_of("fidonet", 2, 999, 45, 0);
    log_capture log;
};

struct item_case {
    const char* list;
    int n;
    int result;
    const char* host;
    int port;
};

TEST_F(HostListTest, Items)
{
    const uint16_t norvp = os_service_port("norvp") ? os_service_port("norvp") : 24554;
    const item_case cases[] = {
        {"*", 1, 1, "f45.n999.z2.nodes.example.", 24601},
        {"*", 2, -1, "", 0},
        {"*:24555", 1, 1, "f45.n999.z2.nodes.example.", 24555},
        {"host.example:24555", 1, 1, "host.example", 24555},
        {"host.example:", 1, 1, "host.example", norvp},
        {"host.example:123abc", 1, 0, "host.example", 0},
        {"host.example:65536", 1, 0, "host.example", 0},
        {"host.example:65535", 1, 1, "host.example", 65535},
        {"host.example:x:1", 1, 0, "host.example", 0},
        {"a;b,c", 1, 1, "a", 24601},
        {"a;b,c", 2, 1, "b", 24601},
        {"a;b,c", 3, 1, "c", 24601},
        {"a;b,c", 4, -1, "", 0},
        {"a,,b", 2, 1, "", 24601},
        {"a,,b", 3, 1, "b", 24601},
        {" a , b", 2, 1, " b", 24601},
        {"\"a,b\":25,c", 1, 1, "a,b", 25},
        {"\"a,b\":25,c", 2, 1, "c", 24601},
        {"a\\,b,c", 1, 1, "a,b", 24601},
        {"**", 1, 1, "**", 24601},
        {"", 1, -1, "", 0},
        {"-", 1, 1, "-", 24601},
    };
    for (const item_case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " #" + std::to_string(c.n));
        char host[HOST_NAME_BUF] = "";
        uint16_t port = 0;
        int r = host_list_item(c.n, host, &port, c.list, &node, &cfg);
        ASSERT_EQ(r, c.result);
        if (r == -1)
            continue;
        EXPECT_STREQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

TEST_F(HostListTest, ServiceNamePorts)
{
    uint16_t telnet = os_service_port("telnet");
    if (!telnet)
        GTEST_SKIP() << "the services database has no telnet";
    char host[HOST_NAME_BUF];
    uint16_t port = 0;
    EXPECT_EQ(host_list_item(1, host, &port, "h:telnet", &node, &cfg), 1);
    EXPECT_EQ(port, telnet);
}

TEST_F(HostListTest, BadPortIsLoggedAndReported)
{
    char host[HOST_NAME_BUF];
    uint16_t port = 7;
    EXPECT_EQ(host_list_item(1, host, &port, "h:nosuchservice", &node, &cfg), 0);
    EXPECT_TRUE(log.has("nosuchservice: incorrect port", 1));
}

TEST_F(HostListTest, LongHostIsCut)
{
    std::string name(300, 'h');
    char host[HOST_NAME_BUF + 8];
    memset(host, 'X', sizeof host);
    uint16_t port;
    EXPECT_EQ(host_list_item(1, host, &port, (name + ":25").c_str(), &node, &cfg), 1);
    EXPECT_EQ(std::string(host), name.substr(0, 254));
    EXPECT_EQ(port, 25);
}

TEST_F(HostListTest, ParsePort)
{
    const uint16_t norvp = os_service_port("norvp") ? os_service_port("norvp") : 24554;
    EXPECT_EQ(parse_port("24555"), 24555);
    EXPECT_EQ(parse_port(""), norvp);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(parse_port("0"), 0);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(parse_port("x24"), 0);
    EXPECT_TRUE(log.has("x24: incorrect port", 1));
    // Numbers are whole words within 1..65535; anything else is refused
    // with the line, never read as some other port.
    struct {
        const char* text;
        int port;
    } cases[] = {
        {"1", 1}, {"65535", 65535}, {"0065535", 65535}, {"24554", 24554},
        {"65536", 0}, {"70000", 0}, {"4294967297", 0}, {"99999999999999999999", 0},
        {"80x", 0}, {"24554x", 0}, {"1 ", 0}, {"1:2", 0}, {"12.5", 0}, {"-1", 0},
    };
    for (const auto& c : cases) {
        log.clear();
        EXPECT_EQ(parse_port(c.text), c.port) << c.text;
        EXPECT_EQ(log.has(std::string(c.text) + ": incorrect port", 1), c.port == 0) << c.text;
    }
    if (uint16_t telnet = os_service_port("telnet")) {
        EXPECT_EQ(parse_port("telnet"), telnet);
    }
}

std::vector<std::string> asked;
int recording_resolver(const char* name, std::vector<os_addr>* out)
{
    asked.push_back(name);
    if (std::string(name) != "known.example")
        return 1;
    out->push_back(os_addr_from_ipv4(0x0a000001, 0));
    out->push_back(os_addr_from_ipv4(0x0a000002, 0));
    return 0;
}

TEST_F(HostListTest, ResolveHost)
{
    asked.clear();
    resolve_set_resolver(recording_resolver);
    os_addr numeric;
    host_addrs* l = resolve_host("192.0.2.1", &numeric);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->addrs.size(), 1u);
    uint32_t ip = 0;
    ASSERT_EQ(os_addr_ipv4(&l->addrs[0], &ip), 1);
    EXPECT_EQ(ip, 0xc0000201u);
    ASSERT_EQ(os_addr_ipv4(&numeric, &ip), 1);
    EXPECT_EQ(ip, 0xc0000201u);
    free_host_addrs(l);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.lines().empty());

    l = resolve_host("known.example", nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->addrs.size(), 2u);
    EXPECT_EQ(l->family, OS_AF_INET);
    EXPECT_EQ(l->length, 4);
    free_host_addrs(l);
    EXPECT_TRUE(log.has("resolving `known.example'...", 5));

    // A name that begins with a digit but is no address goes to the resolver.
    EXPECT_EQ(resolve_host("1.2.3.4.5", nullptr), nullptr);
    EXPECT_TRUE(log.has("1.2.3.4.5: unknown host", 1));
    EXPECT_EQ(asked, (std::vector<std::string>{"known.example", "1.2.3.4.5"}));

    // An empty item of a host list: both lines, and no query at all.
    log.clear();
    EXPECT_EQ(resolve_host("", nullptr), nullptr);
    EXPECT_TRUE(log.has("resolving `'...", 5));
    EXPECT_TRUE(log.has(": unknown host", 1));
    EXPECT_EQ(asked.size(), 2u);
    resolve_set_resolver(nullptr);
}

TEST_F(HostListTest, ResolveHostWithSystemResolver)
{
    // localhost comes from the hosts file, so no query leaves the machine.
    host_addrs* l = resolve_host("localhost", nullptr);
    ASSERT_NE(l, nullptr);
    ASSERT_FALSE(l->addrs.empty());
    for (const os_addr& a : l->addrs)
        EXPECT_EQ(a.family, OS_AF_INET);
    free_host_addrs(l);
}

} // namespace

namespace {

TEST_F(HostListTest, PeerNameDottedOrRegistered)
{
    os_addr peer = os_addr_from_ipv4(0x7f000001, 24554);
    char buf[HOST_NAME_BUF];
    cfg.backresolv = 0;
    EXPECT_STREQ(peer_name(&peer, buf, sizeof buf, &cfg), "127.0.0.1");
    char small[5];
    EXPECT_STREQ(peer_name(&peer, small, sizeof small, &cfg), "127.");
    // 127.0.0.1 has its name in the hosts file: no query leaves the machine.
    char expect[HOST_NAME_BUF];
    if (!os_reverse_lookup(&peer, expect, sizeof expect))
        GTEST_SKIP() << "127.0.0.1 has no registered name here";
    cfg.backresolv = 1;
    EXPECT_STREQ(peer_name(&peer, buf, sizeof buf, &cfg), expect);
    EXPECT_STRNE(buf, "127.0.0.1");
}

} // namespace
