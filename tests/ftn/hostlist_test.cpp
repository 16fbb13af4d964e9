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
        // Differs from the 24554 used for an empty port text, so a result shows which default was
        // taken: "a" gives 24601 from here, while "host.example:" gives the norvp port.
        cfg.oport = 24601;
    }
    config cfg;
    // Supplies the numbers for a "*" item: node 45, net 999 and zone 2 give "f45.n999.z2." in
    // front of root_domain. Point 0 adds no label.
    ftn_addr node = addr_of("fidonet", 2, 999, 45, 0);
    log_capture log;
};

// One call and its outcome. n counts items from 1; result is 1 for a usable item, 0 for an item
// that exists but has a bad port or brackets, and -1 when the list has no item n.
struct item_case {
    const char* list;
    int n;
    int result;
    const char* host;
    int port;
};

TEST_F(HostListTest, Items)
{
    // The expected port follows the services database of the machine, so the rows with an empty
    // port hold whether or not norvp is registered there.
    const uint16_t norvp = os_service_port("norvp") ? os_service_port("norvp") : 24554;
    // An empty item still counts: in "a,,b" item 2 succeeds with an empty host and b is item 3,
    // yet the empty list has no item at all. Quotes and backslashes keep a comma inside an item,
    // so "\"a,b\":25,c" has a,b first and c second. Brackets also switch off the meaning of "*":
    // "[*]" gives the plain host "*".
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
        // IPv6 literals in brackets, with or without a port.
        {"[::1]", 1, 1, "::1", 24601},
        {"[2001:db8::7]:24555", 1, 1, "2001:db8::7", 24555},
        {"[::1]:", 1, 1, "::1", norvp},
        {"a,[::1]:25;b", 2, 1, "::1", 25},
        {"[::1]:x1", 1, 0, "::1", 0},
        {"[::1", 1, 0, "[::1", 0},
        {"[::1]x", 1, 0, "[::1]x", 0},
        {"[::1]25", 1, 0, "[::1]25", 0},
        {"[*]", 1, 1, "*", 24601},
    };
    for (const item_case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " #" + std::to_string(c.n));
        char host[HOST_NAME_BUF] = "";
        // Starts at 0, so a row that expects port 0 passes whether the call writes 0 or leaves the
        // variable alone.
        uint16_t port = 0;
        int r = host_list_item(c.n, host, &port, c.list, &node, &cfg);
        ASSERT_EQ(r, c.result);
        // Past the end of the list there is no item to compare, so the host and port in those rows
        // are only fillers.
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
    // The line names the port word alone, without the host in front of it.
    EXPECT_TRUE(log.has("nosuchservice: incorrect port", 1));
}

TEST_F(HostListTest, LongHostIsCut)
{
    std::string name(300, 'h');
    char host[HOST_NAME_BUF + 8];
    // Filling the buffer with non-zero bytes makes a missing terminator show up as X characters
    // after the host.
    memset(host, 'X', sizeof host);
    uint16_t port;
    EXPECT_EQ(host_list_item(1, host, &port, (name + ":25").c_str(), &node, &cfg), 1);
    // Of the 300 characters the first 254 are kept. The port is still found behind the part that
    // was cut, so an overlong host does not turn the item into a failure.
    EXPECT_EQ(std::string(host), name.substr(0, 254));
    EXPECT_EQ(port, 25);
}

TEST_F(HostListTest, ParsePort)
{
    const uint16_t norvp = os_service_port("norvp") ? os_service_port("norvp") : 24554;
    EXPECT_EQ(parse_port("24555"), 24555);
    EXPECT_EQ(parse_port(""), norvp);
    EXPECT_TRUE(log.lines().empty());
    // "0" gives 0 without a line, while "x24" gives 0 with one, so the return value alone does not
    // tell a refused text from a literal zero.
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
    // A result of 0 must come with the log line and another result without it, which is why "0"
    // itself is not in the table. 4294967297 is 2^32 + 1 and would pass as port 1 if it wrapped at
    // 32 bits; 70000 would pass as 4464 at 16 bits.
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
// Returns 0 with addresses for the one known name and 1 for failure. The IPv6 address sits between
// two IPv4 ones, so a caller that grouped them by family would be noticed.
int recording_resolver(const char* name, std::vector<os_addr>* out)
{
    asked.push_back(name);
    if (std::string(name) != "known.example")
        return 1;
    os_addr v6;
    os_addr_parse("2001:db8::5", &v6);
    out->push_back(os_addr_from_ipv4(0x0a000001, 0));
    out->push_back(v6);
    out->push_back(os_addr_from_ipv4(0x0a000002, 0));
    return 0;
}

TEST_F(HostListTest, ResolveHost)
{
    // The list lives at file level and is not reset by the fixture. The later steps of this test
    // build on it without clearing it again.
    asked.clear();
    resolve_set_resolver(recording_resolver);
    os_addr numeric;
    host_addrs* l = resolve_host("192.0.2.1", &numeric);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->addrs.size(), 1u);
    uint32_t ip = 0;
    ASSERT_EQ(os_addr_ipv4(&l->addrs[0], &ip), 1);
    // The address is one number with the first octet on top: 0xc0, 0x00, 0x02, 0x01 is 192.0.2.1.
    // The same value must arrive in the list and in the second argument.
    EXPECT_EQ(ip, 0xc0000201u);
    ASSERT_EQ(os_addr_ipv4(&numeric, &ip), 1);
    EXPECT_EQ(ip, 0xc0000201u);
    // The caller owns the returned list and has to release it with this call before the pointer is
    // reused below.
    free_host_addrs(l);
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.lines().empty());

    // Both families, in the resolver's order.
    l = resolve_host("known.example", nullptr);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->addrs.size(), 3u);
    std::vector<std::string> texts;
    for (const os_addr& a : l->addrs) {
        char t[64];
        os_addr_text(&a, t, sizeof t);
        texts.push_back(t);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.1", "2001:db8::5", "10.0.0.2"}));
    free_host_addrs(l);
    EXPECT_TRUE(log.has("resolving `known.example'...", 5));

    // An IPv6 literal is taken as it is, like a dotted address.
    log.clear();
    l = resolve_host("2001:DB8:0:0:0:0:0:1", &numeric);
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->addrs.size(), 1u);
    EXPECT_EQ(l->addrs[0].family, OS_AF_INET6);
    EXPECT_TRUE(os_addr_same_host(&l->addrs[0], &numeric));
    free_host_addrs(l);
    EXPECT_TRUE(log.lines().empty());
    // Still only the name from the step before, so the literal was taken without a query.
    EXPECT_EQ(asked, (std::vector<std::string>{"known.example"}));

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
    // Puts the default back, which the test with the system resolver below relies on.
    resolve_set_resolver(nullptr);
}

TEST_F(HostListTest, ResolveHostWithSystemResolver)
{
    // localhost comes from the hosts file, so no query leaves the machine.
    host_addrs* l = resolve_host("localhost", nullptr);
    ASSERT_NE(l, nullptr);
    ASSERT_FALSE(l->addrs.empty());
    // How many addresses localhost has, and in what order, depends on the machine, so only the
    // family is checked.
    for (const os_addr& a : l->addrs)
        EXPECT_TRUE(a.family == OS_AF_INET || a.family == OS_AF_INET6);
    free_host_addrs(l);
}

TEST_F(HostListTest, HostPortTexts)
{
    // has_port separates "host" from "host:", which both give an empty port text. The split does
    // not judge the port, so "x:y" passes through, and on a bracket error the whole text is
    // returned as the host.
    struct {
        const char* text;
        bool ok;
        const char* host;
        bool has_port;
        const char* port;
    } cases[] = {
        {"host", true, "host", false, ""},
        {"host:24554", true, "host", true, "24554"},
        {"host:", true, "host", true, ""},
        {"[::1]", true, "::1", false, ""},
        {"[::1]:3128", true, "::1", true, "3128"},
        {"[fe80::1]:x:y", true, "fe80::1", true, "x:y"},
        {"[::1", false, "[::1", false, ""},
        {"[::1]3128", false, "[::1]3128", false, ""},
        {"", true, "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string host, port;
        // Starts as true, so the rows without a port prove that the call writes false.
        bool has_port = true;
        EXPECT_EQ(host_port_split(c.text, &host, &port, &has_port), c.ok);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(has_port, c.has_port);
        EXPECT_EQ(port, c.port);
    }
    EXPECT_EQ(host_port_text("node.example", 24554), "node.example:24554");
    EXPECT_EQ(host_port_text("10.0.0.1", 1), "10.0.0.1:1");
    // An IPv6 host gets brackets, since its own colons could not be told from the one before the
    // port.
    EXPECT_EQ(host_port_text("2001:db8::1", 24555), "[2001:db8::1]:24555");
}

TEST_F(HostListTest, BracketedHostsAreChecked)
{
    std::string bad;
    EXPECT_EQ(host_list_hosts_ok("a.example,[::1]:25,[2001:db8::1];*", &bad), 1);
    // Brackets may hold only an IPv6 literal here, so a dotted address or a name inside them is
    // refused, as is an empty pair.
    const char* const refused[] = {"[::1", "[127.0.0.1]", "[node.example]:25", "[]", "[::1]x"};
    for (const char* item : refused) {
        SCOPED_TRACE(item);
        bad.clear();
        // The leading "a," puts the bad item second, which shows that the check goes past the
        // first item and reports just the offending one.
        EXPECT_EQ(host_list_hosts_ok((std::string("a,") + item).c_str(), &bad), 0);
        EXPECT_EQ(bad, item);
    }
    // The port of a bracketed item is checked with every other port.
    EXPECT_EQ(host_list_ports_ok("[::1]:nosuchservice", &bad), 0);
    EXPECT_EQ(bad, "nosuchservice");
    // The unclosed bracket passes because this check reports ports only; host_list_hosts_ok is the
    // one that refuses it.
    EXPECT_EQ(host_list_ports_ok("[::1]:25,[::1", &bad), 1);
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
    // Five bytes hold four characters and the terminator, so the text is cut to "127.".
    EXPECT_STREQ(peer_name(&peer, small, sizeof small, &cfg), "127.");
    // IPv6 peers in the RFC 5952 form.
    os_addr v6;
    ASSERT_EQ(os_addr_parse("2001:0DB8:0000:0000:0001:0000:0000:0001", &v6), 1);
    // The address has two zero runs of equal length, 2001:db8:0:0:1:0:0:1, and the first one is
    // shortened.
    EXPECT_STREQ(peer_name(&v6, buf, sizeof buf, &cfg), "2001:db8::1:0:0:1");
    // 127.0.0.1 has its name in the hosts file: no query leaves the machine.
    char expect[HOST_NAME_BUF];
    // The expected name is taken from the system itself, as it differs between machines.
    if (!os_reverse_lookup(&peer, expect, sizeof expect))
        GTEST_SKIP() << "127.0.0.1 has no registered name here";
    cfg.backresolv = 1;
    EXPECT_STREQ(peer_name(&peer, buf, sizeof buf, &cfg), expect);
    EXPECT_STRNE(buf, "127.0.0.1");
}

} // namespace

namespace {

// The reverse look-up is asked with the peer's own address, of either family.
std::string reverse_asked;
// Returns 1 when it wrote a name and 0 when there is none, the reverse of the forward resolver,
// where 0 is success. The address is recorded before the family test, so refused IPv4 peers are
// seen too.
int naming_resolver(const os_addr* a, char* buf, size_t size)
{
    char t[64];
    os_addr_text(a, t, sizeof t);
    reverse_asked = t;
    if (a->family != OS_AF_INET6) return 0;
    str_copy_n(buf, "six.example", size);
    return 1;
}

TEST_F(HostListTest, BackresolvNamesIPv6Peers)
{
    resolve_set_reverse_resolver(naming_resolver);
    cfg.backresolv = 1;
    os_addr v6;
    ASSERT_EQ(os_addr_parse("2001:db8::9", &v6), 1);
    char buf[HOST_NAME_BUF];
    EXPECT_STREQ(peer_name(&v6, buf, sizeof buf, &cfg), "six.example");
    EXPECT_EQ(reverse_asked, "2001:db8::9");
    os_addr v4 = os_addr_from_ipv4(0xc0000202, 0);
    // The resolver has no name for an IPv4 peer, so peer_name falls back to the dotted text.
    EXPECT_STREQ(peer_name(&v4, buf, sizeof buf, &cfg), "192.0.2.2");
    EXPECT_EQ(reverse_asked, "192.0.2.2");
    resolve_set_reverse_resolver(nullptr);
}

} // namespace
