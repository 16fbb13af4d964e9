// Addresses and domains: parse forms, completion, printing, ordering, the
// outbound base paths, DNS names and the domain/address keywords.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "ftn/ftn_test_util.h"
#include "util/str.h"

using namespace ftn_test;

namespace {

// Domains as a typical point system writes them, with an alias and a
// second network.
void setup_domains(config* cfg)
{
    // A failed ASSERT here returns from this helper and not from the calling test. The order fixes
    // the indexes: fidonet 0, the alias 1, othernet 2.
    ASSERT_TRUE(feed_all(cfg, {
        "domain fidonet /ftn/outbound 2",
        "domain fido alias-for fidonet",
        "domain othernet /ftn/other 3",
    }));
}

// The domains come first because 3:1/1 carries no domain and gets othernet from the line with
// default zone 3. 2:5020/1 is the main address, the one partial addresses are completed from.
void setup_full(config* cfg)
{
    setup_domains(cfg);
    ASSERT_TRUE(feed_all(cfg, {"address 2:5020/1@fidonet 3:1/1"}));
}

// One text with its expected fields. In rows with ok false the remaining values are placeholders
// and are not compared.
struct parse_case {
    const char* text;
    bool ok;
    const char* domain;
    int zone, net, node, point;
};

// A part that was not written is -1 and a domain that was not written is "". The point is the
// exception: it is 0 once a node is given, so "200" has point 0, while ".4" leaves zone, net and
// node at -1.
const parse_case parse_cases[] = {
    {"2:100/200.4@fidonet", true, "fidonet", 2, 100, 200, 4},
    {"2:100/200", true, "", 2, 100, 200, 0},
    {"100/200", true, "", -1, 100, 200, 0},
    {"/200", true, "", -1, -1, 200, 0},
    {"200", true, "", -1, -1, 200, 0},
    {"200.4", true, "", -1, -1, 200, 4},
    {".4", true, "", -1, -1, -1, 4},
    {"2:100/200.0", true, "", 2, 100, 200, 0},
    // An alias stores the domain it stands for; a known name is stored as
    // its domain line wrote it; an unknown one as written.
    {"2:100/200@fido", true, "fidonet", 2, 100, 200, 0},
    {"2:100/200@FidoNet", true, "fidonet", 2, 100, 200, 0},
    {"2:100/200@Some.Net-x_1", true, "Some.Net-x_1", 2, 100, 200, 0},
    {"2:100/200@abcdefghijklmnopqrstuvwxyzabcdef", true, "abcdefghijklmnopqrstuvwxyzabcdef", 2, 100, 200, 0},
    // The 33rd character starts another token, which is not the end.
    {"2:100/200@abcdefghijklmnopqrstuvwxyzabcdefg", false, "", 0, 0, 0, 0},
    {"100/200@fidonet", false, "", 0, 0, 0, 0},
    {"2:200", false, "", 0, 0, 0, 0},
    {"2:/200", false, "", 0, 0, 0, 0},
    {"fidonet", false, "", 0, 0, 0, 0},
    {"1:2/3.4@dom:", false, "", 0, 0, 0, 0},
    {"", false, "", 0, 0, 0, 0},
    {"2:100/200.", false, "", 0, 0, 0, 0},
    {"2:100/200@", false, "", 0, 0, 0, 0},
    {"2:100/200@1net", false, "", 0, 0, 0, 0},
    {"2:100/200.4.5", false, "", 0, 0, 0, 0},
    {"2:100/200 ", false, "", 0, 0, 0, 0},
    {"2:100/x", false, "", 0, 0, 0, 0},
    {"2:100/-1", false, "", 0, 0, 0, 0},
    {":100/200", false, "", 0, 0, 0, 0},
    {"2:100/200/300", false, "", 0, 0, 0, 0},
    // Every part within 0..65535: a larger one would be cut to 16 bits in
    // records and outbound names and so name another node.
    {"65535:65535/65535.65535", true, "", 65535, 65535, 65535, 65535},
    {"0:0/0.0", true, "", 0, 0, 0, 0},
    {"2:5020/065535", true, "", 2, 5020, 65535, 0},
    {"65536:1/1", false, "", 0, 0, 0, 0},
    {"2:99999/10", false, "", 0, 0, 0, 0},
    {"2:5020/65537", false, "", 0, 0, 0, 0},
    {"2:5020/1.65536", false, "", 0, 0, 0, 0},
    {"2:5020/4294967297", false, "", 0, 0, 0, 0},
    {"65536", false, "", 0, 0, 0, 0},
    {"2:5020/99999999999999999999@fidonet", false, "", 0, 0, 0, 0},
};

TEST(AddrParse, AcceptsAndRejectsTheTextForms)
{
    config cfg;
    setup_domains(&cfg);
    for (const parse_case& c : parse_cases) {
        SCOPED_TRACE(c.text);
        // Starts from values no row expects, so a field that addr_parse forgot to set shows up as
        // 9 or "untouched".
        ftn_addr a = addr_of("untouched", 9, 9, 9, 9);
        int r = addr_parse(c.text, &a, &cfg);
        ASSERT_EQ(r, c.ok ? 1 : 0);
        if (!c.ok) {
            EXPECT_STREQ(a.domain, "untouched");  // a failed parse leaves out alone
            continue;
        }
        EXPECT_STREQ(a.domain, c.domain);
        EXPECT_EQ(a.zone, c.zone);
        EXPECT_EQ(a.net, c.net);
        EXPECT_EQ(a.node, c.node);
        EXPECT_EQ(a.point, c.point);
    }
}

TEST(AddrParse, WithoutConfigurationKeepsDomainWords)
{
    // With a null configuration there are no domain lines to consult, so the alias stays "fido";
    // with setup_domains the same text gives "fidonet".
    ftn_addr a;
    ASSERT_EQ(addr_parse("2:100/200@fido", &a, nullptr), 1);
    EXPECT_STREQ(a.domain, "fido");
}

struct complete_case {
    const char* text;
    const char* expect;  // printed with force_point
};

TEST(AddrComplete, FillsFromMainAddressAndDomains)
{
    config cfg;
    setup_full(&cfg);
    // An own address in a zone no domain line names, with its own domain.
    ASSERT_TRUE(feed(&cfg, "address 5:5/5@weird"));
    // Missing parts come from the main address 2:5020/1, so ".4" becomes 2:5020/1.4. A missing
    // domain is looked up by zone: 3 finds othernet by its domain line, 5 finds weird through the
    // own address, and 4 finds neither and takes the main address's fidonet. A written domain wins
    // over the zone, as in 3:1/2@fido.
    const complete_case cases[] = {
        {".4", "2:5020/1.4@fidonet"},
        {"200", "2:5020/200.0@fidonet"},
        {"100/200", "2:100/200.0@fidonet"},
        {"2:100/200", "2:100/200.0@fidonet"},
        {"3:100/200", "3:100/200.0@othernet"},
        {"5:1/2", "5:1/2.0@weird"},
        {"4:1/2", "4:1/2.0@fidonet"},
        {"3:1/2@fido", "3:1/2.0@fidonet"},
    };
    for (const complete_case& c : cases) {
        SCOPED_TRACE(c.text);
        ftn_addr a;
        // Parsing leaves the gaps that addr_complete then fills, so the two calls are tested as
        // the pair they form. An ASSERT is needed because a refused text would leave the address
        // unset.
        ASSERT_EQ(addr_parse(c.text, &a, &cfg), 1);
        addr_complete(&a, &cfg);
        EXPECT_EQ(addr_string(a, 1), c.expect);
    }
    // A domain without a zone takes the domain's default zone, also
    // through an alias.
    ftn_addr a = addr_of("othernet", -1, 7, 8, 0);
    addr_complete(&a, &cfg);
    EXPECT_EQ(addr_string(a), "3:7/8@othernet");
    a = addr_of("fido", -1, 7, 8, 0);
    addr_complete(&a, &cfg);
    EXPECT_EQ(a.zone, 2);
    // A name no domain line knows still gets a zone. The 2 is the zone of the main address, and
    // also fidonet's default.
    a = addr_of("unknown", -1, 7, 8, 0);
    addr_complete(&a, &cfg);
    EXPECT_EQ(a.zone, 2);
}

TEST(AddrCompleteDeathTest, WithoutOwnAddressIsFatal)
{
    config cfg;
    setup_domains(&cfg);
    ftn_addr a;
    ASSERT_EQ(addr_parse("200", &a, &cfg), 1);
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
    // "200" lacks zone and net, and with domains but no own address there is nothing to take them
    // from.
    EXPECT_EXIT(addr_complete(&a, &cfg), ::testing::ExitedWithCode(1),
                "you should define your address right after domains");
}

// The key is shared exactly by the addresses that compare equal.
TEST(AddrKey, SharedExactlyWhereCompareIsEqual)
{
    // Case differences must share a key, since addr_compare ignores case. The nets 5020 and 50201
    // guard against numbers run together: 5020 with node 11 and 50201 with node 1 would both read
    // 502011 without a separator.
    const ftn_addr addrs[] = {
        addr_of("fidonet", 2, 5020, 1, 0), addr_of("FidoNet", 2, 5020, 1, 0),
        addr_of("fidonet", 2, 5020, 1, 1), addr_of("fidonet", 2, 5020, 11, 0),
        addr_of("fidonet", 2, 50201, 1, 0), addr_of("othernet", 2, 5020, 1, 0),
        addr_of("", -1, -1, -1, -1),      addr_of("fidonet", -1, 5020, 1, 0),
    };
    // Compares all pairs in both orders, each address with itself included, so both directions of
    // the rule are covered: equal addresses share a key and different ones do not.
    for (const ftn_addr& a : addrs)
        for (const ftn_addr& b : addrs)
            EXPECT_EQ(addr_key(a) == addr_key(b), addr_compare(&a, &b) == 0)
                << addr_key(a) << " / " << addr_key(b);
}

TEST(AddrPrint, NodesPointsAndPartialAddresses)
{
    // A zero point is left out of the plain form when there is a node, but "100.0" keeps it
    // because the node is missing. What counts as missing is -1 and not any negative number: a
    // zone of INT_MIN is printed. An address with no parts at all still prints its point, as
    // ".-1@x".
    struct {
        ftn_addr a;
        const char* plain;
        const char* forced;
    } cases[] = {
        {addr_of("fidonet", 2, 100, 200, 0), "2:100/200@fidonet", "2:100/200.0@fidonet"},
        {addr_of("fidonet", 2, 100, 200, 4), "2:100/200.4@fidonet", "2:100/200.4@fidonet"},
        {addr_of("", 2, 100, 200, 0), "2:100/200", "2:100/200.0"},
        {addr_of("", -1, -1, -1, 4), ".4", ".4"},
        {addr_of("", -1, -1, 200, 0), "/200", "/200.0"},
        {addr_of("", -1, 100, -1, 0), "100.0", "100.0"},
        {addr_of("x", -1, -1, -1, -1), ".-1@x", ".-1@x"},
        {addr_of("d", INT_MIN, INT_MAX, 0, INT_MAX),
         "-2147483648:2147483647/0.2147483647@d", "-2147483648:2147483647/0.2147483647@d"},
    };
    for (auto& c : cases) {
        char buf[FTN_ADDR_TEXT];
        EXPECT_STREQ(addr_print(buf, &c.a, 0), c.plain);
        EXPECT_STREQ(addr_print(buf, &c.a, 1), c.forced);
    }
}

TEST(AddrPrint, ParsesBackToTheSameAddress)
{
    config cfg;
    setup_domains(&cfg);
    for (const char* t : {"2:100/200.4@fidonet", "1:2/3@othernet", "100/200", ".4", "65535:65535/65535.65535"}) {
        ftn_addr a, b;
        ASSERT_EQ(addr_parse(t, &a, &cfg), 1) << t;
        // Printed with the point forced, so "100/200" goes through "100/200.0". Parts that were
        // missing the first time must come back as -1 and not as 0, or the comparison fails.
        ASSERT_EQ(addr_parse(addr_string(a, 1).c_str(), &b, &cfg), 1) << t;
        EXPECT_EQ(addr_compare(&a, &b), 0) << t;
    }
}

TEST(AddrCompare, OrdersByDomainThenNumbers)
{
    // The domain decides first, without regard to case: "Beta" sorts after "alpha", though a byte
    // comparison would put 'B' (66) before 'a' (97). Zone, net, node and point follow in that
    // order, and a missing zone of -1 sorts before zone 0.
    struct {
        ftn_addr a, b;
        int sign;
    } cases[] = {
        {addr_of("fidonet", 2, 1, 1, 0), addr_of("FIDONET", 2, 1, 1, 0), 0},
        {addr_of("alpha", 9, 9, 9, 9), addr_of("beta", 1, 1, 1, 0), -1},
        {addr_of("Beta", 1, 1, 1, 0), addr_of("alpha", 9, 9, 9, 9), 1},
        {addr_of("f", 1, 9, 9, 9), addr_of("f", 2, 0, 0, 0), -1},
        {addr_of("f", 2, 1, 9, 9), addr_of("f", 2, 2, 0, 0), -1},
        {addr_of("f", 2, 2, 1, 9), addr_of("f", 2, 2, 2, 0), -1},
        {addr_of("f", 2, 2, 2, 1), addr_of("f", 2, 2, 2, 0), 1},
        {addr_of("f", -1, 2, 2, 1), addr_of("f", 0, 2, 2, 1), -1},
        // A plain int32 difference would overflow here.
        {addr_of("f", INT_MIN, 0, 0, 0), addr_of("f", INT_MAX, 0, 0, 0), -1},
        {addr_of("f", 1, INT_MAX, 0, 0), addr_of("f", 1, -2, 0, 0), 1},
    };
    // Callers may rely on the sign of addr_compare and not on its size, so results are reduced to
    // -1, 0 or 1 before they are compared.
    auto sgn = [](int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; };
    for (auto& c : cases) {
        EXPECT_EQ(sgn(addr_compare(&c.a, &c.b)), c.sign) << addr_string(c.a) << " vs " << addr_string(c.b);
        // The swapped call must give the opposite sign; an ordering without this would break
        // sorting.
        EXPECT_EQ(sgn(addr_compare(&c.b, &c.a)), -c.sign);
    }
    ftn_addr a = addr_of("f", 1, 1, 1, 0);
    // Null is a legal argument: two nulls are equal and a null sorts before any address.
    EXPECT_EQ(addr_compare(nullptr, nullptr), 0);
    EXPECT_LT(addr_compare(nullptr, &a), 0);
    EXPECT_GT(addr_compare(&a, nullptr), 0);
}

TEST(AddrOutbound, BinaryStyleAndAsoPaths)
{
    config cfg;
    setup_full(&cfg);
    // A base name without a directory: it is looked up under ".", which gives "./outbound" in the
    // rows below.
    ASSERT_TRUE(feed(&cfg, "domain rel outbound 5"));
    // The first style writes net and node as four hex digits each, so 100/200 is 006400c8, and
    // adds the zone to the directory as three hex digits when it differs from the domain's
    // default: zone 1 gives .001 and 4095 gives .fff. The second style writes all four numbers in
    // decimal and never a zone suffix, so point 0xabc is 2748. Domains that are unknown or empty
    // give "".
    struct {
        ftn_addr a;
        const char* bso;
        const char* aso;
    } cases[] = {
        {addr_of("fidonet", 2, 100, 200, 4), "/ftn/outbound/006400c8.pnt/00000004", "/ftn/outbound/2.100.200.4"},
        {addr_of("fidonet", 2, 100, 200, 0), "/ftn/outbound/006400c8", "/ftn/outbound/2.100.200.0"},
        {addr_of("fidonet", 1, 100, 200, 0), "/ftn/outbound.001/006400c8", "/ftn/outbound/1.100.200.0"},
        {addr_of("FIDONET", 4095, 65535, 65535, 0xabc), "/ftn/outbound.fff/ffffffff.pnt/00000abc",
         "/ftn/outbound/4095.65535.65535.2748"},
        {addr_of("othernet", 3, 1, 1, 0), "/ftn/other/00010001", "/ftn/other/3.1.1.0"},
        {addr_of("othernet", 2, 1, 1, 0), "/ftn/other.002/00010001", "/ftn/other/2.1.1.0"},
        // An alias lends the outbound of the domain it stands for.
        {addr_of("fido", 2, 1, 1, 0), "/ftn/outbound/00010001", "/ftn/outbound/2.1.1.0"},
        {addr_of("rel", 5, 1, 1, 0), "./outbound/00010001", "./outbound/5.1.1.0"},
        {addr_of("unknown", 2, 1, 1, 0), "", ""},
        {addr_of("", 2, 1, 1, 0), "", ""},
    };
    char buf[PATH_BUF];
    for (auto& c : cases) {
        // Both styles are read from the same configuration, so the switch has to take effect at
        // the call and not when the domain lines are read.
        cfg.aso = 0;
        EXPECT_STREQ(addr_outbound_base(buf, &c.a, &cfg), c.bso) << addr_string(c.a);
        cfg.aso = 1;
        EXPECT_STREQ(addr_outbound_base(buf, &c.a, &cfg), c.aso) << addr_string(c.a);
    }
}

// A base that would be longer than a path is none (a cut one would name
// another node's files); the longest that fits is kept whole.
TEST(AddrOutbound, TooLongIsNoBase)
{
    ftn_addr a = addr_of("fidonet", 2, 1, 1, 0);
    const std::string tail = "/out/00010001";
    // Tries the longest base that still fits and the one that is a single character longer, the
    // two sides of the limit.
    for (size_t len : {size_t(PATH_MAX_CHARS), size_t(PATH_MAX_CHARS) + 1}) {
        SCOPED_TRACE(len);
        config cfg;
        // Sized so that dir plus tail is exactly len characters: the leading '/' and len - 14
        // letters, then the 13 characters of "/out/00010001".
        std::string dir = "/" + std::string(len - tail.size() - 1, 'd');
        ASSERT_TRUE(feed(&cfg, "domain fidonet " + dir + "/out 2"));
        log_capture log;
        char buf[PATH_BUF + 8];
        // Filled with X so that an empty result can only come from addr_outbound_base writing a
        // terminator, not from what the buffer held before.
        memset(buf, 'X', sizeof buf);
        addr_outbound_base(buf, &a, &cfg);
        if (len <= PATH_MAX_CHARS) {
            EXPECT_EQ(std::string(buf), dir + tail);
            EXPECT_FALSE(log.contains("path too long"));
        } else {
            EXPECT_EQ(std::string(buf), "");
            // The refusal is logged exactly once, and the caller sees it as an empty string rather
            // than a shortened path.
            EXPECT_EQ(1, log.count_prefix("path too long: "));
        }
    }
}

TEST(AddrDns, NodeAndPointNamesUnderRootDomain)
{
    config cfg;
    // The root domain is appended as it stands, so its trailing dot shows up in the names below.
    str_copy_n(cfg.root_domain, "nodes.example.", sizeof cfg.root_domain);
    char buf[FTN_DNS_MAX + 1];
    ftn_addr a = addr_of("fidonet", 2, 999, 45, 0);
    EXPECT_STREQ(addr_dns_name(buf, &a, &cfg), "f45.n999.z2.nodes.example.");
    a.point = 7;
    EXPECT_STREQ(addr_dns_name(buf, &a, &cfg), "p7.f45.n999.z2.nodes.example.");
    // The prefix p7.f45.n999.z2. takes 15 characters, so with a root of 250 the name no longer
    // fits. It is cut at the end to FTN_DNS_MAX characters and the node part in front stays whole;
    // buf has one byte more for the terminator.
    std::string root(250, 'r');
    str_copy_n(cfg.root_domain, root.c_str(), sizeof cfg.root_domain);
    addr_dns_name(buf, &a, &cfg);
    EXPECT_EQ(strlen(buf), size_t{FTN_DNS_MAX});
    EXPECT_EQ(std::string(buf), ("p7.f45.n999.z2." + root).substr(0, FTN_DNS_MAX));
}

TEST(AddrInList, MatchesOwnAddressesWithPoint)
{
    config cfg;
    setup_full(&cfg);
    // Points into the vector, so it holds only as long as cfg.addr does not grow.
    const ftn_addr* list = cfg.addr.data();
    int n = static_cast<int>(cfg.addr.size());
    // The result is 0 for a match and -1 for none, not an index: "*@OTHERNET" matches the second
    // address and still gives 0. The mask is compared with the address printed with its point, so
    // "2:5020/1.0@fidonet" matches and the same text without ".0" does not.
    EXPECT_EQ(addr_in_list("2:5020/1.0@fidonet", list, n), 0);
    EXPECT_EQ(addr_in_list("2:5020/1@fidonet", list, n), -1);
    EXPECT_EQ(addr_in_list("*@OTHERNET", list, n), 0);
    EXPECT_EQ(addr_in_list("3:1/1.*", list, n), 0);
    EXPECT_EQ(addr_in_list("4:*", list, n), -1);
    // With a count of 0 even "*" matches nothing.
    EXPECT_EQ(addr_in_list("*", list, 0), -1);
}

TEST(DomainForZone, PrefersDomainLinesThenOwnAddresses)
{
    config cfg;
    setup_full(&cfg);
    const ftn_addr* list = cfg.addr.data();
    int n = static_cast<int>(cfg.addr.size());
    EXPECT_STREQ(domain_for_zone(2, list, n, &cfg), "fidonet");
    EXPECT_STREQ(domain_for_zone(3, list, n, &cfg), "othernet");
    // No domain line and no own address has zone 7, so the domain of the first own address is
    // used. With an empty list there is none to fall back on and the result is "", never the first
    // domain line.
    EXPECT_STREQ(domain_for_zone(7, list, n, &cfg), "fidonet");
    EXPECT_STREQ(domain_for_zone(7, list, 0, &cfg), "");
    // Zone 9 has no domain line and is found in the second own address. Zone 2 belongs to neither
    // own address, and its domain line still decides.
    ftn_addr own[2] = {addr_of("a", 8, 1, 1, 0), addr_of("b", 9, 1, 1, 0)};
    EXPECT_STREQ(domain_for_zone(9, own, 2, &cfg), "b");
    EXPECT_STREQ(domain_for_zone(2, own, 2, &cfg), "fidonet");
}

// A configuration line and the last message it must log. An empty message stands for an accepted
// line, and the loops test *message to tell the two apart.
struct keyword_case {
    const char* line;
    const char* message;  // "" when accepted
};

TEST(DomainKeyword, LinesAndMessages)
{
    // A dot is refused in the base name but allowed in the directory before it, so /ftn.d/out
    // passes and out.bso does not. 4294967298 is 2^32 + 2 and would become zone 2 if it were cut
    // to 32 bits. Keywords and domain names ignore case, which makes "Base" a duplicate of base.
    const keyword_case cases[] = {
        {"domain fidonet /ftn/outbound 2", ""},
        {"domain fidonet out.bso 2", "there should be no extension for the base outbound name"},
        {"domain fidonet /ftn.d/out 2", ""},
        {"domain fidonet outbound 0", "0: invalid zone"},
        {"domain fidonet outbound -2", "-2: invalid zone"},
        {"domain fidonet outbound x", "x: invalid zone"},
        // The zone is the whole word: trailing text or a wrapped value would
        // file mail under some other zone.
        {"domain fidonet outbound 2x", "2x: invalid zone"},
        {"domain fidonet outbound 4294967298", "4294967298: invalid zone"},
        {"domain fidonet outbound", "3 argument(s) required"},
        {"domain fidonet outbound 2 4", "3 argument(s) required"},
        {"domain fido alias-for nonet", "nonet: undefined domain"},
        {"domain fido ALIAS-FOR base", ""},
        {"domain Base /x/y 2", "Base: duplicate domain"},
    };
    for (const keyword_case& c : cases) {
        SCOPED_TRACE(c.line);
        config cfg;
        // Gives each row a fresh configuration with one domain in it, as the target for the alias
        // and the name for the duplicate. The log is captured after this line, so last() belongs
        // to the line under test.
        ASSERT_TRUE(feed(&cfg, "domain base /b/out 9"));
        log_capture log;
        int r = feed(&cfg, c.line);
        EXPECT_EQ(r, *c.message ? 0 : 1);
        if (*c.message) {
            EXPECT_EQ(log.last(), c.message);
            // A refused line must leave nothing behind: the count stays at the one base domain,
            // while an accepted line makes it two.
            EXPECT_EQ(cfg.domains.size(), 1u);
        } else {
            EXPECT_EQ(cfg.domains.size(), 2u);
        }
    }
}

TEST(DomainKeyword, SplitsPathAndBaseName)
{
    // The split is at the last separator of either kind, and repeated or trailing separators are
    // dropped. A bare name gets "." as its path, while "/outbound" gets "", because the separator
    // is put back when the two are joined.
    struct {
        const char* arg;
        const char* path;
        const char* dir;
    } cases[] = {
        {"/ftn/outbound", "/ftn", "outbound"},
        {"/ftn/outbound///", "/ftn", "outbound"},
        {"c:\\ftn\\outbound\\", "c:\\ftn", "outbound"},
        {"/ftn//outbound", "/ftn", "outbound"},
        {"outbound", ".", "outbound"},
        {"/outbound", "", "outbound"},
        {"a\\b/c", "a\\b", "c"},
    };
    for (auto& c : cases) {
        config cfg;
        // Calls the keyword handler directly with the arguments after the keyword, so no line
        // splitting comes between the test and the path.
        const char* argv[] = {"fidonet", c.arg, "2"};
        ASSERT_EQ(keyword_domain(&cfg, 3, argv), 1) << c.arg;
        ASSERT_EQ(cfg.domains.size(), 1u);
        EXPECT_EQ(cfg.domains[0].path, c.path) << c.arg;
        EXPECT_EQ(cfg.domains[0].dir, c.dir) << c.arg;
        EXPECT_EQ(cfg.domains[0].defzone, 2);
        // -1 marks a real domain; an alias holds the index of its target here.
        EXPECT_EQ(cfg.domains[0].alias_for, -1);
    }
}

TEST(DomainKeyword, AliasesAndLongNames)
{
    config cfg;
    ASSERT_TRUE(feed_all(&cfg, {
        "domain fidonet /ftn/outbound 2",
        "domain fido alias-for FidoNet",
        // An alias of an alias stands for the real domain.
        "domain f alias-for fido",
    }));
    ASSERT_EQ(cfg.domains.size(), 3u);
    // Both aliases hold index 0, the real domain. The second was resolved through the first when
    // its line was read, so a lookup follows at most one step.
    EXPECT_EQ(cfg.domains[1].alias_for, 0);
    EXPECT_EQ(cfg.domains[2].alias_for, 0);
    ftn_addr a;
    ASSERT_EQ(addr_parse("2:1/1@f", &a, &cfg), 1);
    EXPECT_STREQ(a.domain, "fidonet");

    // 40 characters are written and 32 are kept. The cut itself is not an error and the line is
    // accepted.
    std::string longname(40, 'n');
    ASSERT_TRUE(feed(&cfg, "domain " + longname + " /x/y 5"));
    EXPECT_EQ(std::string(cfg.domains.back().name), longname.substr(0, 32));
    // Same first 32 characters: the same domain.
    log_capture log;
    EXPECT_FALSE(feed(&cfg, "domain " + longname + "zz /x/z 6"));
    // The duplicate is found on the shortened name, but the message shows all 42 characters as
    // they were written.
    EXPECT_EQ(log.last(), longname + "zz: duplicate domain");
}

TEST(AddressKeyword, LinesAndMessages)
{
    // Zone, net and node are required, while the point may be left out, so 2:5020/1 is accepted. A
    // partial address that parses is refused with a different message from text that does not
    // parse at all, and one bad word makes the whole line fail even after a good address.
    const keyword_case cases[] = {
        {"address 2:5020/1", ""},
        {"address 2:5020/1.5@othernet 3:1/1", ""},
        {"address 100/200", "100/200: must be at least a 4D address"},
        {"address .4", ".4: must be at least a 4D address"},
        {"address bogus", "bogus: the address cannot be parsed"},
        {"address 2:5020/1 bogus", "bogus: the address cannot be parsed"},
        {"address", "the syntax is incorrect for 'address'"},
    };
    for (const keyword_case& c : cases) {
        SCOPED_TRACE(c.line);
        config cfg;
        setup_domains(&cfg);
        log_capture log;
        EXPECT_EQ(feed(&cfg, c.line), *c.message ? 0 : 1);
        if (*c.message) {
            EXPECT_EQ(log.last(), c.message);
        }
    }
}

TEST(AddressKeyword, NeedsDomainAndFillsIt)
{
    {
        config cfg;
        log_capture log;
        EXPECT_FALSE(feed(&cfg, "address 2:100/200"));
        EXPECT_EQ(log.last(), "at least one domain must be defined first");
        // The refused address is not stored, so a later line still finds the list empty.
        EXPECT_TRUE(cfg.addr.empty());
    }
    {
        // A written domain needs no domain line.
        config cfg;
        EXPECT_TRUE(feed(&cfg, "address 2:100/200@fidonet"));
    }
    config cfg;
    setup_domains(&cfg);
    // 7:1/1 matches no domain's zone and gets fidonet. 8:2/2 gets "eight" from 8:1/1@eight just
    // before it on the same line, so each address has to be stored before the next one is
    // completed.
    ASSERT_TRUE(feed_all(&cfg, {"address 2:5020/1 3:1/1", "address 7:1/1", "address 8:1/1@eight 8:2/2"}));
    ASSERT_EQ(cfg.addr.size(), 5u);
    EXPECT_EQ(addr_string(cfg.addr[0]), "2:5020/1@fidonet");
    EXPECT_EQ(addr_string(cfg.addr[1]), "3:1/1@othernet");
    EXPECT_EQ(addr_string(cfg.addr[2]), "7:1/1@fidonet");
    EXPECT_EQ(addr_string(cfg.addr[3]), "8:1/1@eight");
    EXPECT_EQ(addr_string(cfg.addr[4]), "8:2/2@eight");
}

TEST(AddressKeyword, FirstAddressOutsideEveryDomainZoneGetsFirstDomain)
{
    config cfg;
    // Here there is no earlier own address to take a domain from, unlike 7:1/1 in the test above,
    // so the first domain line has to supply it even though its zone is 2 and not 1.
    ASSERT_TRUE(feed_all(&cfg, {"domain fidonet /ftn/outbound 2", "address 1:100/200"}));
    EXPECT_EQ(addr_string(cfg.addr[0]), "1:100/200@fidonet");
}

} // namespace
