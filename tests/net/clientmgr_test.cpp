// The client manager's choice of whom to call, its passes (poll and quit,
// maxclients, a node that turns busy), client threads, and the walk over a
// host list with its failures counted in the try file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/ftn_test_util.h"
#include "support/log_capture.h"
#include "net/clientmgr.h"
#include "ftn/hostlist.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/net.h"
#include "process/exit.h"
#include "process/options.h"
#include "platform/sem.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

class ClientMgrTest : public ::testing::Test {
protected:
    temp_tree tmp;
    config cfg;
    ftn_test::log_capture log;
    std::string out;

    void SetUp() override
    {
        event_create(thread_end_event);
        event_create(wake_event);
        out = tmp.file("outbound");
        fs::create_directories(out);
        ASSERT_TRUE(ftn_test::feed_all(&cfg, {"domain fidonet " + out + " 2",
                                              "address 2:5020/1"}));
        cfg.rescan_delay = 0;
        cfg.call_delay = 0;
    }
    void TearDown() override
    {
        opt_poll = opt_client = opt_server = 0;
        resolve_set_resolver(nullptr);
    }

    void nodes(const std::vector<std::string>& lines)
    {
        for (const std::string& l : lines) ASSERT_TRUE(ftn_test::feed(&cfg, "node " + l)) << l;
    }
    // Looks up a node by its short address. Completing the parsed address from the configuration
    // lets "2:5020/2" equal a stored address that also has a domain. Gives null if the node was
    // not added, so callers that use the result directly must name a known node.
    ftn_node* find(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        for (ftn_node* n : cfg.nodes)
            if (!addr_compare(&n->addr, &a)) return n;
        return nullptr;
    }
    std::string picked()
    {
        ftn_node* n = find_node_to_call(&cfg);
        return n ? addr_string(n->addr) : "none";
    }
    // Writes a file below the outbound directory, making parent directories as needed. Binary mode
    // keeps the text byte for byte, and without text the file is empty.
    void put(const std::string& rel, const std::string& text = "")
    {
        fs::path p = fs::path(out) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    bool logged_prefix(const std::string& prefix, int level)
    {
        // Searching backwards from position 0 can only match at the start of the text. This serves
        // messages whose tail varies, such as a system error; the level must match exactly.
        for (const ftn_test::log_line& l : log.lines())
            if (l.level == level && l.text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Failed attempts in a row recorded in the node's try file.
    int failures(const std::string& base)
    {
        std::ifstream in(fs::path(out) / (base + ".try"), std::ios::binary);
        unsigned char b[4] = {};
        // A missing file, or one shorter than four bytes, counts as no failures.
        if (!in.read(reinterpret_cast<char*>(b), 4)) return 0;
        // The count is in the third and fourth bytes, low byte first: 2 and 0 give 2, 1 and 1 give
        // 257.
        return b[2] | (b[3] << 8);
    }
    void wait_for_clients()
    {
        // The client count decides, not the event, and the number of waits is limited so that a
        // stuck client fails the test.
        for (int i = 0; i < 100 && client_count > 0; i++) event_wait(thread_end_event, 1);
        ASSERT_EQ(client_count, 0);
    }
};

// A TCP port on loopback that nothing listens on (it was just free).
uint16_t refused_port()
{
    // Binding to port 0 makes the system pick a free port. Its number is read back before the
    // socket is closed, after which a connect to it is refused.
    os_socket s = os_tcp_socket(OS_AF_INET);
    EXPECT_TRUE(os_bind(s, "127.0.0.1", 0));
    os_addr a;
    os_getsockname(s, &a);
    os_closesocket(s);
    return a.port;
}

// Adds no address and reports failure for any name, so the tests using it do not depend on a name
// server.
int resolve_nothing(const char*, std::vector<os_addr>*) { return 1; }

// One row of marks to set on a node and whether it should then be chosen; a zero character means
// that mark is absent.
struct marks_case {
    const char* name;
    char mail, files, busy;
    int64_t hold;           // relative to now; 0 for none
    const char* hosts;
    bool callable;
};

TEST_F(ClientMgrTest, WhatMakesANodeCallable)
{
    // Hold flavours in either case give no reason to call, but another flavour beside them does. A
    // busy mark, a hold time still ahead or the host list "-" rules the node out even with urgent
    // mail.
    const marks_case cases[] = {
        {"crash mail", 'c', 0, 0, 0, "*", true},
        {"normal files", 0, 'f', 0, 0, "*", true},
        {"busy in a session", 'c', 0, 'b', 0, "*", false},
        {"being called", 'c', 0, 'c', 0, "*", false},
        {"never called", 'I', 'I', 0, 0, "-", false},
        {"held", 'c', 0, 0, 600, "*", false},
        {"hold over", 'c', 0, 0, -600, "*", true},
        {"hold mail only", 'h', 0, 0, 0, "*", false},
        {"hold files only", 0, 'H', 0, 0, "*", false},
        {"hold mail and request", 'H', 'h', 0, 0, "*", false},
        {"hold mail with a poll", 'h', 'f', 0, 0, "*", true},
        {"nothing", 0, 0, 0, 0, "*", false},
    };
    nodes({"2:5020/2 *"});
    ftn_node* n = find("2:5020/2");
    // All rows reuse one node, so each sets every field; a leftover value could decide the next
    // row.
    for (const marks_case& c : cases) {
        n->mail_flavour = c.mail;
        n->files_flavour = c.files;
        n->busy = c.busy;
        // Zero has to stay zero to mean no hold. An offset of -600 gives a time already past,
        // which no longer blocks the call.
        n->hold_until = c.hold ? time_now() + c.hold : 0;
        n->hosts = c.hosts;
        EXPECT_EQ(find_node_to_call(&cfg) == n, c.callable) << c.name;
    }
}

TEST_F(ClientMgrTest, MostUrgentFirstThenNodeListOrder)
{
    // Nodes are fed out of order on purpose: 5 and 9 both have 'c' mail, and 5 is taken first
    // although 9 was added first.
    nodes({"2:5020/9 *", "2:5020/3 *", "2:5020/5 *", "2:5020/7 *"});
    find("2:5020/9")->mail_flavour = 'c';
    find("2:5020/3")->files_flavour = 'd';
    find("2:5020/5")->mail_flavour = 'c';
    find("2:5020/7")->files_flavour = 'C';
    std::vector<std::string> order;
    // Taking a node clears both its flavours, which lets the loop end; otherwise the same node
    // would come back each time.
    while (ftn_node* n = take_node_to_call(&cfg)) {
        order.push_back(addr_string(n->addr));
        EXPECT_EQ(n->mail_flavour, 0);
        EXPECT_EQ(n->files_flavour, 0);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2:5020/7@fidonet", "2:5020/5@fidonet",
                                               "2:5020/9@fidonet", "2:5020/3@fidonet"}));
}

TEST_F(ClientMgrTest, PollAndQuitEndsWhenOnlyHoldMailWaits)
{
    nodes({"2:5020/2 *"});
    // The file name is the net and node in hexadecimal: 5020 is 139c and 2 is 0002.
    put("139c0002.hut", "x");
    put("139c0002.req", "file");
    opt_client = opt_poll = 1;
    // Asks the pass to scan the outbound first, so that it sees the files just written.
    bool rescan = true;
    // The result -1 tells the caller to stop, while 0 means carry on with another pass.
    EXPECT_EQ(clientmgr_pass(&cfg, &rescan), -1);
    EXPECT_TRUE(log.has("the queue is empty, quitting...", 4));
    // Proves that the scan did find the held mail, so the pass did not quit merely because it saw
    // nothing.
    EXPECT_EQ(find("2:5020/2")->mail_flavour, 'h');
    EXPECT_EQ(client_count, 0);
}

TEST_F(ClientMgrTest, WithoutPollingAnEmptyQueueOnlyPauses)
{
    opt_client = 1;
    bool rescan = true;
    EXPECT_EQ(clientmgr_pass(&cfg, &rescan), 0);
    // The request for a scan stays set, so the next pass looks at the outbound again.
    EXPECT_TRUE(rescan);
    EXPECT_FALSE(log.has("the queue is empty, quitting...", 4));
}

TEST_F(ClientMgrTest, NoClientSlotNeverCallsNorQuits)
{
    nodes({"2:5020/2 127.0.0.1"});
    put("139c0002.cut", "x");
    cfg.maxclients = 0;
    opt_client = opt_poll = 1;
    bool rescan = true;
    // Mail is waiting, so polling must not quit, yet no client may start. The node is not taken
    // either, and its 'c' mark survives all three passes.
    for (int i = 0; i < 3; i++) EXPECT_EQ(clientmgr_pass(&cfg, &rescan), 0);
    EXPECT_FALSE(rescan);
    EXPECT_EQ(find("2:5020/2")->mail_flavour, 'c');
    EXPECT_FALSE(logged_prefix("call to", 2));
}

TEST_F(ClientMgrTest, NodeTurnedBusyAfterTheScanIsNotCalled)
{
    nodes({"2:5020/2 127.0.0.1"});
    put("139c0002.cut", "x");
    clear_node_marks(&cfg);
    outbound_scan_all(&cfg);
    // Another process starts calling the node before this one does.
    put("139c0002.csy", "1");
    bool rescan = false;
    EXPECT_EQ(clientmgr_pass(&cfg, &rescan), 0);
    EXPECT_TRUE(rescan);
    EXPECT_EQ(client_count, 0);
    EXPECT_FALSE(logged_prefix("call to", 2));
}

TEST_F(ClientMgrTest, PassStartsOneClientPerNodeAndTheCallFailsCleanly)
{
    const uint16_t port = refused_port();
    nodes({"2:5020/2 127.0.0.1:" + std::to_string(port), "2:5020/3 127.0.0.1:" + std::to_string(port)});
    put("139c0002.cut", "x");
    put("139c0003.cut", "x");
    // Keeps the limit well above the failures made here; reaching it would hold the node and set
    // the count back to 0.
    cfg.tries = 10;
    bool rescan = true;
    EXPECT_EQ(clientmgr_pass(&cfg, &rescan), 0);
    EXPECT_FALSE(rescan);
    // The second node follows in the next pass, without a scan between.
    EXPECT_EQ(clientmgr_pass(&cfg, &rescan), 0);
    // The try files, busy files and log lines checked below come from the client threads, so they
    // must have ended.
    wait_for_clients();
    EXPECT_TRUE(log.has("call to 2:5020/2@fidonet", 2));
    EXPECT_TRUE(log.has("call to 2:5020/3@fidonet", 2));
    EXPECT_TRUE(log.has("trying 127.0.0.1:" + std::to_string(port) + "...", 4));
    EXPECT_EQ(failures("139c0002"), 1);
    EXPECT_EQ(failures("139c0003"), 1);
    EXPECT_FALSE(fs::exists(fs::path(out) / "139c0002.csy"));
    EXPECT_FALSE(fs::exists(fs::path(out) / "139c0003.csy"));
    EXPECT_EQ(cfg.refcount, 1);
    EXPECT_EQ(open_socket_count(), 0);
}

TEST_F(ClientMgrTest, HostListWalkCountsEveryFailure)
{
    const uint16_t port = refused_port();
    // Only names fail to resolve; the numeric address at the end of the list still gets as far as
    // a connect.
    resolve_set_resolver(resolve_nothing);
    nodes({"2:5020/2 nowhere.invalid"});
    ftn_node* n = find("2:5020/2");
    // The reader refuses a bad port; a list can still go bad later (a
    // service name taken out of the services database).
    n->hosts = "nowhere.invalid,127.0.0.1:x,127.0.0.1:" + std::to_string(port);
    cfg.tries = 10;
    // Called directly, the walk runs in this thread and is over on return, so there is nothing to
    // wait for. A bad item does not stop it: the third host is still tried.
    EXPECT_EQ(call_node(n, &cfg), 0);
    EXPECT_TRUE(log.has("nowhere.invalid: unknown host", 1));
    EXPECT_TRUE(log.has(n->hosts + ": 2: error parsing host list", 1));
    EXPECT_TRUE(logged_prefix("unable to connect: ", 1));
    // One for the name, one for the refused connect; none for the bad item.
    EXPECT_EQ(failures("139c0002"), 2);
    EXPECT_EQ(open_socket_count(), 0);
}

TEST_F(ClientMgrTest, HeldAfterTryFailuresInARow)
{
    const uint16_t port = refused_port();
    nodes({"2:5020/2 127.0.0.1:" + std::to_string(port)});
    // With a limit of 2, the first failed call leaves no hold file. The second creates it, sets
    // the hold time and starts the count again from 0.
    cfg.tries = 2;
    cfg.hold = 600;
    ftn_node* n = find("2:5020/2");
    EXPECT_EQ(call_node(n, &cfg), 0);
    EXPECT_FALSE(fs::exists(fs::path(out) / "139c0002.hld"));
    EXPECT_EQ(call_node(n, &cfg), 0);
    EXPECT_TRUE(fs::exists(fs::path(out) / "139c0002.hld"));
    // The hold is 600 seconds; comparing with 500 leaves room for a slow run.
    EXPECT_GT(n->hold_until, time_now() + 500);
    EXPECT_EQ(failures("139c0002"), 0);
}

TEST_F(ClientMgrTest, UnresolvedProxyAbandonsTheCall)
{
    resolve_set_resolver(resolve_nothing);
    nodes({"2:5020/2 127.0.0.1"});
    cfg.tries = 10;
    snprintf(cfg.proxy, sizeof cfg.proxy, "%s", "proxy.invalid:3128/user/pass");
    EXPECT_EQ(call_node(find("2:5020/2"), &cfg), 0);
    EXPECT_TRUE(log.has("proxy.invalid: unknown host", 1));
    EXPECT_TRUE(log.has("Proxy host proxy.invalid not found", 1));
    EXPECT_FALSE(logged_prefix("trying", 4));
    // A proxy that cannot be found is not counted against the node, and no host of the node was
    // tried.
    EXPECT_EQ(failures("139c0002"), 0);

    // The proxy is cleared so that the second call depends on the socks host alone.
    cfg.proxy[0] = 0;
    snprintf(cfg.socks, sizeof cfg.socks, "%s", "socks.invalid/");
    EXPECT_EQ(call_node(find("2:5020/2"), &cfg), 0);
    EXPECT_TRUE(log.has("Socks host socks.invalid not found", 1));
    EXPECT_FALSE(logged_prefix("trying", 4));
}

TEST_F(ClientMgrTest, RefusingProxyCountsATryPerItem)
{
    const uint16_t port = refused_port();
    // Two items in the list, both going through the same refusing proxy.
    nodes({"2:5020/2 node.example:1234;*"});
    cfg.tries = 10;
    snprintf(cfg.proxy, sizeof cfg.proxy, "127.0.0.1:%u", (unsigned)port);
    EXPECT_EQ(call_node(find("2:5020/2"), &cfg), 0);
    // The node's names are the proxy's to resolve, never ours.
    EXPECT_FALSE(logged_prefix("resolving", 5));
    const std::string p = std::to_string(port);
    EXPECT_TRUE(log.has("trying node.example:1234 via proxy 127.0.0.1:" + p + "...", 4));
    // The "*" stands for a name built from the node's address: 2:5020/2 gives f2.n5020.z2 in front
    // of the domain's suffix.
    EXPECT_TRUE(log.has("trying f2.n5020.z2.fidonet.net. via proxy 127.0.0.1:" + p + "...", 4));
    // A proxy that resolves but refuses the connection does count, once for each of the two items.
    EXPECT_EQ(failures("139c0002"), 2);
    EXPECT_EQ(open_socket_count(), 0);
}

} // namespace
