// The send queue: linking, the order in which queue_next hands items out,
// byte totals with flow files, and the reading of link status files.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "outbound/queue.h"
#include "outbound_fixture.h"
#include "platform/fs.h"
#include "platform/sys.h"

using outb_test::OutboundTest;

namespace {

// Exercises the send queue as a doubly linked list whose head the caller keeps: adding or
// appending returns the head to use from then on, and queue_free releases the list at the end.
// queue_next picks an item for the session's addresses and marks it sent, but leaves it linked.
// Tests of order mostly use made-up paths, since no file is needed for them, while flow and status
// files are written for real because their contents are read. The flavour ranking that the order
// rests on is checked last, without a fixture.
class QueueTest : public OutboundTest {};

TEST_F(QueueTest, AddLinksAtTheHeadAppendAtTheTail)
{
    ftn_addr a = addr("2:999/45");
    // Appending to a null queue starts one, so this item is both head and tail. The two adds that
    // follow go in front of it and the last append goes behind it, which gives third, second,
    // first, last.
    queue_item* q = queue_append(nullptr, "/o/first", &a, 'h', 'a', 0, &cfg);
    q = queue_add_file(q, "/o/second", &a, 'c', 'd', 'm', &cfg);
    q = queue_add_file(q, "/o/third", nullptr, 'f', 0, 0, &cfg);
    q = queue_append(q, "/o/last", &a, 'h', 'a', 0, &cfg);
    std::vector<std::string> paths;
    for (queue_item* it : items(q)) {
        paths.push_back(it->path);
        EXPECT_EQ(it->sent, 0);
        // The forward walk alone would not notice a wrong back link, so each neighbour pair is
        // checked from both sides.
        if (it->next) {
            EXPECT_EQ(it->next->prev, it);
        }
    }
    EXPECT_EQ(q->prev, nullptr);
    EXPECT_EQ(paths, (std::vector<std::string>{"/o/third", "/o/second", "/o/first", "/o/last"}));
    // An item made without an address carries the empty address.
    EXPECT_EQ(q->address.zone, -1);
    EXPECT_EQ(q->address.point, -1);
    EXPECT_EQ(q->address.domain[0], 0);
    EXPECT_EQ(queue_count_requests(q), 0);
    // The earlier items were added with other kinds; this one has kind 'r' and takes the count
    // from 0 to 1.
    q = queue_add_file(q, "/o/x.req", &a, 'h', 's', 'r', &cfg);
    EXPECT_EQ(queue_count_requests(q), 1);
    queue_free(q);
}

TEST_F(QueueTest, NextHandsOutStatusRequestMailThenOtherFilesByFlavour)
{
    ftn_addr a = addr("2:999/45"), b = addr("2:999/46");
    // The status file has to exist before the item is added, because its text supplies the item's
    // path. That is why "status.pkt" and not the .stc name turns up in the order below.
    std::string stc = put("outbound/03e7002d.stc", "status.pkt 10 1700000000");
    struct {
        const char* path;
        const ftn_addr* address;
        char flavour, kind;
    } adds[] = {
        {"nothing", &a, 0, 0},   // no flavour: never handed out
        {"direct-flow", &a, 'd', 'l'},
        {"other-crash", &b, 'c', 'm'},
        {"normal-flow", &a, 'f', 'l'},
        {"hold-mail", &a, 'h', 'm'},
        {"crash-mail", &a, 'c', 'm'},
        {"Crash-mail", &a, 'C', 'm'},
        {"anyone-hold", nullptr, 'h', 0},
        {"request", &a, 'h', 'r'},
        {stc.c_str(), &a, 'h', 's'},
        {"crash-mail-2", &a, 'c', 'm'},
    };
    queue_item* q = nullptr;
    // Each add goes to the head, so the table ends up reversed in the queue: crash-mail-2, the
    // last row, stands nearest the head and goes before crash-mail.
    for (const auto& x : adds) q = queue_add_file(q, x.path, x.address, x.flavour, 'd', x.kind, &cfg);
    // The order of the addresses counts: what can go to the first is handed out before the second
    // gets its turn. So other-crash comes last, behind even the hold items, and anyone-hold goes
    // with the first address.
    ftn_addr session[2] = {a, b};
    std::vector<std::string> order;
    while (queue_item* it = queue_next(q, session, 2)) {
        EXPECT_EQ(it->sent, 1);
        order.push_back(it->path);
        // An item that was not marked as sent would be handed out again without end; the bound
        // stops the loop.
        ASSERT_LT(order.size(), 20u);
    }
    // Of two equal items, the one nearer the head (added last) goes first.
    EXPECT_EQ(order, (std::vector<std::string>{"status.pkt", "request", "Crash-mail",
                                               "crash-mail-2", "crash-mail", "hold-mail",
                                               "direct-flow", "normal-flow", "anyone-hold",
                                               "other-crash"}));
    queue_free(q);
}

// Items added at either end while others are handed out keep the same
// rules: the most urgent first, of equals the one nearer the head, items
// without an address as candidates of every address.
TEST_F(QueueTest, NextKeepsItsOrderWhileTheQueueGrowsAtBothEnds)
{
    ftn_addr a = addr("2:999/45"), other = addr("2:999/46");
    ftn_addr same = a;
    // The same address with its domain in other letter case; own-f-0 must still be handed to a
    // session for the first spelling.
    std::snprintf(same.domain, sizeof same.domain, "FidoNet");
    queue_item* q = queue_add_file(nullptr, "own-f-1", &a, 'f', 'd', 0, &cfg);
    q = queue_append(q, "any-f", nullptr, 'f', 'd', 0, &cfg);
    q = queue_append(q, "other-i", &other, 'i', 'd', 0, &cfg);
    q = queue_add_file(q, "own-f-0", &same, 'f', 'd', 0, &cfg);
    std::vector<std::string> order;
    // The lambda captures q by reference, so it starts from the current head after each add or
    // append.
    auto take = [&] {
        queue_item* it = queue_next(q, &a, 1);
        order.push_back(it ? it->path : "-");
    };
    take();
    // Added at the tail, yet next to go: 'c' outranks the 'f' items that stand before it.
    q = queue_append(q, "own-c", &a, 'c', 'd', 0, &cfg);
    take();
    q = queue_add_file(q, "any-f-head", nullptr, 'f', 'd', 0, &cfg);
    take();
    take();
    take();
    take();
    EXPECT_EQ(order, (std::vector<std::string>{"own-f-0", "own-c", "any-f-head", "own-f-1",
                                               "any-f", "-"}));
    // The other address's item is still there for it.
    queue_item* it = queue_next(q, &other, 1);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->path, "other-i");
    EXPECT_EQ(queue_next(q, &other, 1), nullptr);
    std::vector<std::string> paths;
    // Items handed out stay in the list, so all six are still there in their linked order.
    for (queue_item* i : items(q)) paths.push_back(i->path);
    EXPECT_EQ(paths, (std::vector<std::string>{"any-f-head", "own-f-0", "own-f-1", "any-f",
                                               "other-i", "own-c"}));
    queue_free(q);
}

TEST_F(QueueTest, PerlManagedQueueGoesInQueueOrder)
{
    ftn_addr a = addr("2:999/45");
    queue_item* q = queue_add_file(nullptr, "second", &a, 'c', 'd', 'm', &cfg);
    // This item has no flavour and would not be handed out by the usual rules. In the managed mode
    // its place at the head is enough, and it goes before the crash item.
    q = queue_add_file(q, "first", &a, 0, 'd', 0, &cfg);
    queue_set_perl_managed(true);
    queue_item* x = queue_next(q, &a, 1);
    queue_item* y = queue_next(q, &a, 1);
    queue_item* z = queue_next(q, &a, 1);
    // The switch is global, so it is turned back before the assertions; a failed ASSERT leaves the
    // test at once and would otherwise carry the mode into later tests.
    queue_set_perl_managed(false);
    ASSERT_TRUE(x && y);
    EXPECT_STREQ(x->path, "first");
    EXPECT_STREQ(y->path, "second");
    EXPECT_EQ(z, nullptr);
    queue_free(q);
}

TEST_F(QueueTest, SizesCountFlowFileContents)
{
    std::string fa = put("files/a", std::string(10, 'a'), 100);
    std::string fb = put("files/b", std::string(20, 'b'), 50);
    std::string fc = put("files/c", std::string(30, 'c'), 300);
    // The lines marked '^' and '#' and the bare one count, giving 10 + 20 + 30 = 60. The '~' and
    // '$' lines, the missing file and the empty line add nothing.
    std::string flow = put("outbound/03e7002d.flo", "^" + fa + "\n#" + fb + "\r\n" + fc + "\n~" +
                                                        fa + "\n$" + fb + "\n" + tmp.file("nope") +
                                                        "\n\n");
    std::string pkt = put("outbound/03e7002d.out", std::string(7, 'p'), 10);
    std::string plain = put("box/f.zip", std::string(5, 'z'), 20);
    std::string stc = put("outbound/03e7002d.stc", "done.zip 100 1600000000");
    ftn_addr a = addr("2:999/45");
    queue_item* q = queue_add_file(nullptr, flow.c_str(), &a, 'f', 'd', 'l', &cfg);
    // Later items are linked in front of this one and do not move it, so the pointer stays good
    // for the checks below.
    queue_item* flow_item = q;
    q = queue_add_file(q, pkt.c_str(), &a, 'o', 'd', 'm', &cfg);
    queue_item* pkt_item = q;
    q = queue_add_file(q, plain.c_str(), &a, 'f', 'd', 0, &cfg);
    q = queue_add_file(q, stc.c_str(), &a, 'h', 0, 's', &cfg);
    queue_item* stc_item = q;
    q = queue_add_file(q, tmp.file("gone.flo").c_str(), &a, 'f', 'd', 'l', &cfg);
    q = queue_add_file(q, tmp.file("gone.pkt").c_str(), &a, 'o', 'd', 'm', &cfg);
    // Starting from -1 shows that both totals are set outright and not added to.
    int64_t netmail = -1, files = -1;
    queue_sizes(q, &netmail, &files);
    EXPECT_EQ(netmail, 7);
    // The flow file gives 60, the plain file 5, and the status file the 100 stated in its text.
    EXPECT_EQ(files, 60 + 5 + 100);
    EXPECT_EQ(flow_item->size, 60);
    // A flow item takes the time of the newest file it counts: ages 100, 50 and 300 give 50.
    EXPECT_EQ(flow_item->time, 1700000000 - 50);
    EXPECT_EQ(pkt_item->size, 7);
    EXPECT_EQ(pkt_item->time, 1700000000 - 10);
    EXPECT_EQ(stc_item->size, 100);
    EXPECT_EQ(stc_item->time, 1600000000);
    // The flow item was added first and so ends the list. What remains after the skips are the two
    // items whose files do not exist.
    for (queue_item* it = q; it != flow_item; it = it->next)
        if (it != pkt_item && it != stc_item && it->kind != 0) {
            EXPECT_EQ(it->size, 0) << it->path;
        }
    queue_free(q);
}

TEST_F(QueueTest, StatusFileEdges)
{
    // A status line needs a name, a size and a time. The cases break one condition at a time, and
    // "{}" in an expected log text stands for the path, which is known only at run time.
    struct {
        const char* name;
        std::optional<std::string> content;   // none: no file
        std::vector<std::pair<std::string, int>> logged;
        const char* path;   // of the item made, or null when skipped
        int64_t size, time;
    } cases[] = {
        {"missing", std::nullopt, {{"Can't open {}: " + std::string(error_text(OS_ENOENT)), 1}},
         nullptr, 0, 0},
        {"empty", "", {{"Incorrect status (can't fgets), ignored", 1}}, nullptr, 0, 0},
        {"space first", " a.pkt 1 2", {{"Incorrect status (space first), ignored", 1}}, nullptr,
         0, 0},
        {"two words", "a.pkt 1\n",
         {{"Status is 'a.pkt 1'", 2}, {"Status: cannot parse args", 1},
          {"Incorrect status, ignored", 1}},
         nullptr, 0, 0},
        {"negative size", "a.pkt -1 2", {{"Incorrect status, ignored", 1}}, nullptr, 0, 0},
        {"bad time", "a.pkt 1 2x", {{"Incorrect status, ignored", 1}}, nullptr, 0, 0},
        {"good", "a\\x20b.pkt 1234 1700000000  \r\n",
         {{"Status is 'a\\x20b.pkt 1234 1700000000'", 2}}, "a\\x20b.pkt", 1234, 1700000000},
    };
    ftn_addr a = addr("2:999/45");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp.file("outbound/03e7002d.stc");
        // The cases share one path, so the previous file must go before a case that has none.
        std::filesystem::remove(path);
        if (c.content) put("outbound/03e7002d.stc", *c.content);
        // A capture for each case keeps lines logged by an earlier one from meeting this one's
        // expectations.
        ftn_test::log_capture cap;
        queue_item* q = queue_add_file(nullptr, path.c_str(), &a, 'h', 0, 's', &cfg);
        for (auto [text, level] : c.logged) {
            if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
            EXPECT_TRUE(cap.has(text, level)) << text;
        }
        if (!c.path) {
            // With a null queue passed in, a null result means that no item was made.
            EXPECT_EQ(q, nullptr);
            continue;
        }
        ASSERT_NE(q, nullptr);
        // The escape in the name is kept as written, as four characters, and is not turned into a
        // space.
        EXPECT_STREQ(q->path, c.path);
        EXPECT_EQ(q->size, c.size);
        EXPECT_EQ(q->time, c.time);
        EXPECT_EQ(q->kind, 's');
        queue_free(q);
    }
}

TEST(Flavours, RankAndBetter)
{
    // A lower rank is more urgent. A capital goes before its own small letter but not before a
    // more urgent one: 'C', 'c', 'D'. No flavour at all ranks behind 'h'.
    EXPECT_LT(flavour_rank('C'), flavour_rank('c'));
    EXPECT_LT(flavour_rank('c'), flavour_rank('D'));
    EXPECT_LT(flavour_rank('h'), flavour_rank(0));
    EXPECT_EQ(flavour_better(0, 'h'), 'h');
    EXPECT_EQ(flavour_better('c', 'C'), 'C');
    EXPECT_EQ(flavour_better('I', 'f'), 'I');
}

} // namespace
