// The node list: node and defnode lines with their options and messages,
// updates of existing nodes, look-up with default-node completion and
// ordered iteration, also while other threads add nodes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "ftn/ftn_test_util.h"
#include "ftn/hostlist.h"
#include "platform/sys.h"
#include "util/thread.h"
#include "util/str.h"

using namespace ftn_test;

namespace {

// Resolver stand-in: names ending in ".ok." or ".ok" resolve, everything
// else does not; every name asked is recorded.
std::mutex asked_mu;
// Exercises the node list from configuration line to completed node. Lines go through feed into a
// config; raw then reads a node as stored, while get goes through node_get, which can sort the
// list, fill in hosts and, with a default node, add an entry. The order of calls inside a test
// therefore matters: what a line stored must be read before the first look-up. The fake resolver
// decides which default hosts count as working and notes its queries here, under asked_mu, because
// the last test looks up nodes from several threads.
std::vector<std::string> asked;
int fake_resolver(const char* name, std::vector<os_addr>* out)
{
    {
        std::lock_guard<std::mutex> g(asked_mu);
        asked.push_back(name);
    }
    std::string n = name;
    // The length test comes first, as the subtraction would wrap for a name shorter than the
    // suffix. For "up.ok" and ".ok" the comparison starts at offset 2.
    auto ends = [&](const std::string& s) { return n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0; };
    if (!ends(".ok.") && !ends(".ok"))
        return 1;
    out->push_back(os_addr_from_ipv4(0x7f000001, 0));
    return 0;
}

class NodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resolve_set_resolver(fake_resolver);
        std::lock_guard<std::mutex> g(asked_mu);
        asked.clear();
        // The domain line comes before the address that uses its zone. Together they let short
        // forms be completed: "10" becomes 2:5020/10@fidonet.
        ASSERT_TRUE(feed_all(&cfg, {"domain fidonet /ftn/outbound 2", "address 2:5020/1"}));
    }
    // Runs after a failed assertion as well, so the fake resolver does not reach later tests.
    void TearDown() override { resolve_set_resolver(nullptr); }

    // Looks up the way the program does and may change the config: the returned node can be one
    // that this very call created or completed.
    ftn_node* get(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        return node_get(&cfg, &a);
    }
    // The node as stored, without any completion.
    ftn_node* raw(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        // A plain scan leaves the order of the list and nodes_sorted as they are, and returns
        // nullptr for an address that was never stored.
        for (ftn_node* n : cfg.nodes)
            if (!addr_compare(&n->addr, &a))
                return n;
        return nullptr;
    }

    config cfg;
    log_capture log;
};

TEST_F(NodeTest, FullLineSetsEveryField)
{
    // The words are address, hosts, password, flavour, outbox and inbox, with options beside them.
    // "Hold" is stored as its first letter, and a slash or backslash at the end of a directory is
    // dropped.
    ASSERT_TRUE(feed(&cfg, "node 2:5020/10 host.example:24555;other secret Hold /ob/ /ib\\ -md -nd -ip -hc"));
    ftn_node* n = raw("2:5020/10");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(addr_string(n->addr), "2:5020/10@fidonet");
    EXPECT_EQ(n->hosts, "host.example:24555;other");
    EXPECT_STREQ(n->pwd, "secret");
    EXPECT_EQ(n->obox_flvr, 'H');
    EXPECT_EQ(n->obox, "/ob");
    EXPECT_EQ(n->ibox, "/ib");
    EXPECT_EQ(n->MD, 1);
    // The line has no -nr: -nd switches NR on as well.
    EXPECT_EQ(n->NR, 1);
    EXPECT_EQ(n->ND, 1);
    EXPECT_EQ(n->IP, 1);
    EXPECT_EQ(n->HC, 1);
    EXPECT_EQ(n->mail_flavour, 0);
    EXPECT_EQ(n->files_flavour, 0);
    EXPECT_EQ(n->hold_until, 0);
    EXPECT_EQ(n->busy, 0);
}

TEST_F(NodeTest, BareNodeHasDefaults)
{
    ASSERT_TRUE(feed(&cfg, "node 10"));
    ftn_node* n = raw("2:5020/10");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "");
    // A missing password is stored as "-", whereas missing hosts stay an empty string until a
    // look-up completes them.
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->obox_flvr, 'f');
    EXPECT_EQ(n->obox, "");
    EXPECT_EQ(n->ibox, "");
    EXPECT_EQ(n->NR + n->ND + n->IP, 0);
    EXPECT_EQ(n->MD, 0);
    EXPECT_EQ(n->HC, 0);
}

TEST_F(NodeTest, OptionsAnywhereAndTheirValues)
{
    // MD and HC have three states: 1 for the option, -1 for its -no form and 0 when the line says
    // nothing. IP is 1 for -ip and 2 for -sip. -nr does not bring ND with it, though -nd brings
    // NR.
    struct {
        const char* line;
        int NR, ND, MD, HC, IP;
    } cases[] = {
        {"node -nr 2:5020/10 -sip host", 1, 0, 0, 0, 2},
        {"node 2:5020/10 -nomd -nohc", 0, 0, -1, -1, 0},
        {"node 2:5020/10 -ND -MD", 1, 1, 1, 0, 0},
        {"node 2:5020/10 host -crypt", 0, 0, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Every row uses the same address, and a further line only updates an existing node, so
        // without this the NR of the first row would still be set in the second.
        nodes_free(&cfg);
        ASSERT_TRUE(feed(&cfg, c.line));
        ftn_node* n = raw("2:5020/10");
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->NR, c.NR);
        EXPECT_EQ(n->ND, c.ND);
        EXPECT_EQ(n->MD, c.MD);
        EXPECT_EQ(n->HC, c.HC);
        EXPECT_EQ(n->IP, c.IP);
    }
    EXPECT_TRUE(log.has("obsolete -crypt option ignored", 1));
}

TEST_F(NodeTest, LineErrors)
{
    // A defnode line has no address word, so it may carry five words where node carries six; in
    // both "too many" rows the x is the surplus one.
    struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"node 1:2/3 host -foo", "-foo: unknown option for `node' keyword"},
        {"node 1:2/3 h p f o i x", "too many argumets for `node' keyword"},
        {"defnode h p f o i x", "too many argumets for `node' keyword"},
        {"node", "missing node address"},
        {"node -md", "missing node address"},
        {"node - host", "missing node address"},
        {"node bogus host", "bogus: the address cannot be parsed"},
        {"node 1:2/3 host pw x", "x: incorrect flavour"},
        {"node 1:2/3 host pw yes", "yes: incorrect flavour"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Leaves last() with nothing from an earlier row to return.
        log.clear();
        EXPECT_EQ(feed(&cfg, c.line), 0);
        EXPECT_EQ(log.last(), c.message);
    }
    // A refused line leaves nothing behind, even when its address was good and the error came in a
    // later word.
    EXPECT_TRUE(cfg.nodes.empty());
    EXPECT_EQ(cfg.havedefnode, 0);
}

TEST_F(NodeTest, EmptyPasswordAndEmptyFlavourWords)
{
    // feed drops empty words, so an empty argument can only be given by calling the handler
    // directly.
    const char* pw[] = {"1:2/3", "host", ""};
    EXPECT_EQ(keyword_node(&cfg, 3, pw, 0), 0);
    EXPECT_EQ(log.last(), "empty password");
    const char* fl[] = {"1:2/3", "host", "pw", ""};
    EXPECT_EQ(keyword_node(&cfg, 4, fl, 0), 0);
    // The message starts with the offending word, which is empty here, hence the leading colon.
    EXPECT_EQ(log.last(), ": incorrect flavour");
    EXPECT_TRUE(cfg.nodes.empty());
}

TEST_F(NodeTest, SecondLineChangesOnlyWhatItGives)
{
    ASSERT_TRUE(feed_all(&cfg, {
        "node 2:5020/10 a.example pw1 c /ob /ib -md -ip",
        "node 2:5020/10 - pw2",
    }));
    ASSERT_EQ(cfg.nodes.size(), 1u);
    ftn_node* n = raw("2:5020/10");
    // "-" in the place of the hosts means no change, and words left off the end keep their old
    // values too.
    EXPECT_EQ(n->hosts, "a.example");
    EXPECT_STREQ(n->pwd, "pw2");
    EXPECT_EQ(n->obox_flvr, 'c');
    EXPECT_EQ(n->obox, "/ob");
    EXPECT_EQ(n->ibox, "/ib");
    EXPECT_EQ(n->MD, 1);
    EXPECT_EQ(n->IP, 1);

    // The update is made in place, so n stays valid. The dashes skip password, flavour and outbox
    // to reach the inbox, and -nomd turns MD from 1 to -1 rather than to 0.
    ASSERT_TRUE(feed(&cfg, "node 2:5020/10 b.example - - - /ib2 -nomd -nr"));
    EXPECT_EQ(n->hosts, "b.example");
    EXPECT_STREQ(n->pwd, "pw2");
    EXPECT_EQ(n->obox_flvr, 'c');
    EXPECT_EQ(n->obox, "/ob");
    EXPECT_EQ(n->ibox, "/ib2");
    EXPECT_EQ(n->MD, -1);
    EXPECT_EQ(n->NR, 1);
    EXPECT_EQ(n->IP, 1);
}

// Lines for one address merge into one node however they are spelt and
// whatever comes between them; different addresses never merge.
TEST_F(NodeTest, LinesForOneAddressMergeWhateverComesBetween)
{
    ASSERT_TRUE(feed_all(&cfg, {
        "domain othernet /ftn/other 5",
        "node 2:5020/10@fidonet a.example pw1",
        "node 2:5020/11 b.example",
        "node 2:5020/10.0@FidoNet - pw2",
        "node 5:5020/10@othernet c.example",
        "node 2:5020/10.1 d.example",
        "node 2:5020/10@FIDONET e.example",
    }));
    // Seven lines, one of them a domain, leave four nodes: 2:5020/10, 2:5020/11,
    // 5:5020/10@othernet and 2:5020/10.1. The case of the domain and an explicit ".0" make no
    // difference, while a real point is a node of its own.
    ASSERT_EQ(cfg.nodes.size(), 4u);
    ftn_node* n = raw("2:5020/10@fidonet");
    ASSERT_NE(n, nullptr);
    // The last line that names hosts wins, and the password comes from the middle line because the
    // last one gives none.
    EXPECT_EQ(n->hosts, "e.example");
    EXPECT_STREQ(n->pwd, "pw2");
    EXPECT_EQ(raw("2:5020/11")->hosts, "b.example");
    EXPECT_EQ(raw("5:5020/10@othernet")->hosts, "c.example");
    EXPECT_EQ(raw("2:5020/10.1")->hosts, "d.example");
    // Look-up after the merge finds the one node.
    EXPECT_EQ(get("2:5020/10@FidoNet"), n);
}

TEST_F(NodeTest, PasswordIsHeldWholeOrRefused)
{
    std::string pw(FTN_PWD_MAX, 'p');
    ASSERT_TRUE(feed(&cfg, "node 10 - " + pw));
    EXPECT_EQ(std::string(raw("10")->pwd), pw);
    // One character over the limit refuses the whole line instead of storing a shortened password
    // that would not match.
    EXPECT_FALSE(feed(&cfg, "node 11 - " + pw + "x"));
    EXPECT_EQ(raw("11"), nullptr);
}

TEST_F(NodeTest, DefnodeLine)
{
    ASSERT_TRUE(feed(&cfg, "defnode host.ok - i -md"));
    EXPECT_EQ(cfg.havedefnode, 1);
    ASSERT_EQ(cfg.nodes.size(), 1u);
    ftn_node* d = cfg.nodes[0];
    // The default node is an ordinary entry of cfg.nodes under a reserved address. The second
    // argument makes addr_string print the zero point as well.
    EXPECT_EQ(addr_string(d->addr, 1), "0:0/0.0@defnode");
    EXPECT_EQ(d->hosts, "host.ok");
    EXPECT_EQ(d->obox_flvr, 'i');
    EXPECT_EQ(d->MD, 1);
}

TEST_F(NodeTest, LookupSortsAfterAdditions)
{
    ASSERT_TRUE(feed_all(&cfg, {"node 2:5020/30 h30", "node 2:5020/10 h10", "node 1:1/1 h1", "node 2:5020/20.1 h201"}));
    // Adding a node only marks the list as unsorted; the sorting is left to the next look-up.
    EXPECT_EQ(cfg.nodes_sorted, 0);
    EXPECT_EQ(get("2:5020/10")->hosts, "h10");
    EXPECT_EQ(cfg.nodes_sorted, 1);
    EXPECT_EQ(get("1:1/1")->hosts, "h1");
    EXPECT_EQ(get("2:5020/20.1")->hosts, "h201");
    // A node's point is part of the key, so the entry for 20.1 does not answer for 20.
    EXPECT_EQ(get("2:5020/20"), nullptr);
    // A run-time addition is found by the next look-up.
    ftn_addr a;
    ASSERT_EQ(addr_parse("2:5020/15@fidonet", &a, &cfg), 1);
    node_add(&cfg, &a, "h15", nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0);
    EXPECT_EQ(cfg.nodes_sorted, 0);
    EXPECT_EQ(get("2:5020/15")->hosts, "h15");
    EXPECT_EQ(get("2:5020/30")->hosts, "h30");
}

TEST_F(NodeTest, WithoutDefnodeUnknownIsNoneAndHostlessGetsDash)
{
    ASSERT_TRUE(feed(&cfg, "node 10"));
    EXPECT_EQ(get("11"), nullptr);
    // With no default node to draw on, the look-up marks empty hosts as "-".
    EXPECT_EQ(get("10")->hosts, "-");
    // The failed look-up for 11 added nothing.
    EXPECT_EQ(cfg.nodes.size(), 1u);
    EXPECT_TRUE(asked.empty());
}

TEST_F(NodeTest, DefnodeCompletesUnknownNodes)
{
    ASSERT_TRUE(feed(&cfg, "defnode down.example,-,up.ok:24600,later.ok - D /dob /dib -nd -sip -nohc"));
    ftn_node* n = get("2:5020/77");
    ASSERT_NE(n, nullptr);
    // Only the item that resolved is kept, with its own port. "down.example" was tried and failed,
    // and "later.ok" was not needed.
    EXPECT_EQ(n->hosts, "up.ok:24600");
    EXPECT_STREQ(n->pwd, "-");
    EXPECT_EQ(n->obox_flvr, 'D');
    EXPECT_EQ(n->obox, "/dob");
    EXPECT_EQ(n->ibox, "/dib");
    EXPECT_EQ(n->NR, 1);
    EXPECT_EQ(n->ND, 1);
    EXPECT_EQ(n->IP, 2);
    EXPECT_EQ(n->HC, -1);
    // The default node and the one the look-up made from it.
    EXPECT_EQ(cfg.nodes.size(), 2u);
    // "-" entries are skipped; resolving stops at the first that works.
    EXPECT_EQ(asked, (std::vector<std::string>{"down.example", "up.ok"}));
    // The second look-up finds the node made the first time.
    EXPECT_EQ(get("2:5020/77"), n);
    EXPECT_EQ(cfg.nodes.size(), 2u);
}

TEST_F(NodeTest, DefnodeWritesOportWhenItemHasNoPort)
{
    cfg.oport = 24601;
    ASSERT_TRUE(feed(&cfg, "defnode 127.0.0.1"));
    // The port is written out even though the item had none, so the stored text is complete by
    // itself.
    EXPECT_EQ(get("2:5020/77")->hosts, "127.0.0.1:24601");
    EXPECT_TRUE(asked.empty());  // a dotted address needs no resolver
}

TEST_F(NodeTest, DefnodeKeepsAnIPv6HostInBrackets)
{
    cfg.oport = 24601;
    ASSERT_TRUE(feed(&cfg, "defnode [2001:db8::1]"));
    // Without the brackets the added port would read as one more group of the address.
    EXPECT_EQ(get("2:5020/77")->hosts, "[2001:db8::1]:24601");
    EXPECT_TRUE(asked.empty());  // nor does an IPv6 literal
}

TEST_F(NodeTest, DefnodeStarGivesDnsNameOrDash)
{
    str_copy_n(cfg.root_domain, "nodes.ok.", sizeof cfg.root_domain);
    ASSERT_TRUE(feed(&cfg, "defnode *"));
    // The fake resolver accepts the name because this root domain ends in ".ok.". The port is the
    // config's own default, which this test leaves alone.
    EXPECT_EQ(get("2:999/45")->hosts, "f45.n999.z2.nodes.ok.:24554");
    // A point puts its own label in front of the node's name.
    EXPECT_EQ(get("2:999/45.3")->hosts, "p3.f45.n999.z2.nodes.ok.:24554");

    // A separate config starts without the nodes made above, which a look-up would otherwise find
    // already completed.
    config other;
    ASSERT_TRUE(feed_all(&other, {"domain fidonet /ftn/outbound 2", "address 2:5020/1", "defnode *"}));
    str_copy_n(other.root_domain, "nowhere.", sizeof other.root_domain);
    ftn_addr a;
    ASSERT_EQ(addr_parse("2:999/45@fidonet", &a, &other), 1);
    ftn_node* n = node_get(&other, &a);
    ASSERT_NE(n, nullptr);
    // A node is still created when the default host does not resolve, but with "-" for its hosts.
    EXPECT_EQ(n->hosts, "-");
    EXPECT_TRUE(log.has("f45.n999.z2.nowhere.: unknown host", 1));
}

TEST_F(NodeTest, DefnodeStopsAtBadPort)
{
    // The reader refuses a bad port; a list can still go bad later (a
    // service name taken out of the services database).
    ASSERT_FALSE(feed(&cfg, "defnode a.example:nosuchservice,b.ok"));
    ASSERT_TRUE(feed(&cfg, "defnode a.example,b.ok"));
    // Writes into the stored node directly, which gets past the port check of the keyword handler.
    raw("0:0/0.0@defnode")->hosts = "a.example:nosuchservice,b.ok";
    log.clear();
    // The bad port ends the search, so "b.ok" is not tried although it would resolve. The port is
    // read before the name is asked, hence no query for "a.example" either.
    EXPECT_EQ(get("2:5020/77")->hosts, "-");
    EXPECT_TRUE(asked.empty());
    EXPECT_TRUE(log.has("nosuchservice: incorrect port", 1));
}

TEST_F(NodeTest, HostListWithALineFeedEnds)
{
    // An escaped line feed in a configured host list: the port check once
    // read empty items after it for ever.
    const char* node_argv[] = {"2:5020/5", "a.example\nb:24554", "-"};
    // Getting an answer at all is the main point; the line is also accepted with the line feed
    // inside the hosts word.
    EXPECT_EQ(keyword_node(&cfg, 3, node_argv, 0), 1);
    const char* def_argv[] = {"*fmep\rs", "-"};
    EXPECT_EQ(keyword_node(&cfg, 2, def_argv, 1), 1);
}

TEST_F(NodeTest, DefnodeFillsHostlessNodesButKeepsListedOnes)
{
    ASSERT_TRUE(feed_all(&cfg, {"defnode gate.ok -md", "node 2:5020/10 own.example pw -nr", "node 2:5020/11 - pw11"}));
    ftn_node* listed = get("2:5020/10");
    EXPECT_EQ(listed->hosts, "own.example");
    // A node with hosts of its own takes nothing from the default node, so the -md there does not
    // reach it.
    EXPECT_EQ(listed->MD, 0);
    EXPECT_EQ(listed->NR, 1);
    ftn_node* hostless = get("2:5020/11");
    EXPECT_EQ(hostless->hosts, "gate.ok:24554");
    // A node without hosts takes the default's hosts and MD, but its own password stays.
    EXPECT_STREQ(hostless->pwd, "pw11");
    EXPECT_EQ(hostless->MD, 1);
}

TEST_F(NodeTest, PasswordsAndShareDeclarations)
{
    ftn_addr a;
    ASSERT_EQ(addr_parse("2:5020/40", &a, &cfg), 1);
    addr_complete(&a, &cfg);
    // "-" stands for no password, so there is nothing to store and no node is made.
    EXPECT_EQ(node_set_password(&cfg, &a, "-"), nullptr);
    EXPECT_TRUE(cfg.nodes.empty());
    ftn_node* n = node_set_password(&cfg, &a, "sesame");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->pwd, "sesame");
    EXPECT_EQ(n->hosts, "");
    // Declaring an address that is already in the list returns the existing node and leaves its
    // password alone.
    EXPECT_EQ(node_declare(&cfg, &a), n);
    EXPECT_STREQ(n->pwd, "sesame");
    // The first look-up with a default node fills the hosts.
    ASSERT_TRUE(feed(&cfg, "defnode gate.ok"));
    EXPECT_EQ(get("2:5020/40")->hosts, "gate.ok:24554");
    EXPECT_STREQ(get("2:5020/40")->pwd, "sesame");
}

struct walk_state {
    std::vector<std::string> seen;
    // -1 never equals a count of visited nodes, so by default the walk runs to the end.
    int stop_after = -1;
};

// Notes each node as address and hosts. The return value steers node_foreach: 0 goes on, and
// another value ends the walk and is handed back to the caller.
int walk(ftn_node* n, void* arg)
{
    walk_state* w = static_cast<walk_state*>(arg);
    w->seen.push_back(addr_string(n->addr) + " " + n->hosts);
    return static_cast<int>(w->seen.size()) == w->stop_after ? 42 : 0;
}

TEST_F(NodeTest, ForeachWalksInOrderCompletingHosts)
{
    ASSERT_TRUE(feed_all(&cfg, {"node 2:5020/30 h30", "node 2:5020/10", "node 1:1/1 h1"}));
    walk_state w;
    EXPECT_EQ(node_foreach(&cfg, walk, &w), 0);
    // The order is that of the addresses, not of the lines fed, and the node without hosts shows
    // "-" as it would after a look-up.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"1:1/1@fidonet h1", "2:5020/10@fidonet -", "2:5020/30@fidonet h30"}));
    walk_state stop;
    stop.stop_after = 2;
    EXPECT_EQ(node_foreach(&cfg, walk, &stop), 42);
    EXPECT_EQ(stop.seen.size(), 2u);
}

TEST_F(NodeTest, ForeachCompletesFromDefnode)
{
    ASSERT_TRUE(feed_all(&cfg, {"defnode gate.ok", "node 2:5020/10"}));
    walk_state w;
    EXPECT_EQ(node_foreach(&cfg, walk, &w), 0);
    // The default node is visited too and comes first, since its zone is 0. Its own hosts stay as
    // written, while the node filled from it gets the port added.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"0:0/0@defnode gate.ok", "2:5020/10@fidonet gate.ok:24554"}));
}

struct race_arg {
    config* cfg;
    int base;
    std::atomic<int>* done;
    std::atomic<int>* found;
};

// Looks up 50 consecutive nodes from base. A hit counts only with the right address and finished
// hosts, so a node handed out half filled would lower the total. The done counter goes up last,
// after the final use of the config.
void race_worker(void* p)
{
    race_arg* r = static_cast<race_arg*>(p);
    for (int i = 0; i < 50; i++) {
        ftn_addr a = addr_of("fidonet", 2, 5020, r->base + i, 0);
        ftn_node* n = node_get(r->cfg, &a);
        if (n && !addr_compare(&n->addr, &a) && n->hosts == "gate.ok:24554")
            (*r->found)++;
    }
    (*r->done)++;
}

TEST_F(NodeTest, ConcurrentLookupsAddEachNodeOnce)
{
    ASSERT_TRUE(feed(&cfg, "defnode gate.ok"));
    std::atomic<int> done{0}, found{0};
    const int threads = 4;
    for (int t = 0; t < threads; t++) {
        // Overlapping ranges: threads race for the same new nodes.
        race_arg arg{&cfg, 100 + (t % 2) * 25, &done, &found};
        // The bases are 100, 125, 100 and 125, so two threads cover 100..149, two cover 125..174,
        // and all four compete for 125..149.
        ASSERT_GE(thread_start(race_worker, &arg, sizeof arg), 0);
    }
    // The wait is limited to 20 seconds, so a deadlock in the look-up shows as a failed test and
    // not as a hang.
    uint64_t deadline = os_monotonic_ms() + 20000;
    while (done.load() < threads && os_monotonic_ms() < deadline)
        os_sleep_ms(5);
    // The list is read below without a lock, which is only valid once every worker has finished.
    ASSERT_EQ(done.load(), threads);
    EXPECT_EQ(found.load(), threads * 50);
    std::set<std::string> unique;
    for (ftn_node* n : cfg.nodes)
        unique.insert(addr_string(n->addr));
    // A set drops repeated addresses, so equal sizes mean that no node was added twice.
    EXPECT_EQ(unique.size(), cfg.nodes.size());
    EXPECT_EQ(cfg.nodes.size(), 1u + 75u);  // defnode plus 100..174
}

} // namespace
