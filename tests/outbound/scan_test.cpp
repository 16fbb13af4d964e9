// The outbound scan on real throw-away trees: BSO and ASO names, point and
// zone directories, unknown addresses, shared addresses, file boxes and
// their order, removal of empty boxes, and the short box name.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "outbound/boxes.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "outbound_fixture.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/clock.h"
#include "util/path.h"

namespace fs = std::filesystem;
using outb_test::OutboundTest;

namespace {

// Lays files out in a temporary tree and checks the two ways they are read. The marking scan
// clears the node marks, walks the configured outbounds and leaves letters on the nodes, which
// marks() reads back; the session scan returns a queue for given addresses, which describe() turns
// into text and the test then frees. File boxes feed both, and box_queue() scans them alone. Tests
// that change the layout or an option between cases must also renew the tree or the marks, or one
// case would show through in the next.
class ScanTest : public OutboundTest {
protected:
    // Empties the temporary directory of everything but the outbound.
    void reset_tree()
    {
        for (const auto& e : fs::directory_iterator(tmp.path)) fs::remove_all(e.path());
        // The outbound was removed with the rest and is made again empty, so a case starts with
        // its own files and no others.
        fs::create_directories(out);
    }
    void mark_all()
    {
        // The scan only adds to what the nodes carry, so marks of an earlier case have to be
        // cleared for a node to read "-/-/-".
        clear_node_marks(&cfg);
        outbound_scan_all(&cfg);
    }
    queue_item* session(const char* address, bool outgoing = true)
    {
        ftn_addr a = addr(address);
        return outbound_scan_addrs(nullptr, &a, 1, outgoing, &cfg);
    }
    // The box files of a, put in front of q as a session's queue takes them.
    queue_item* box_queue(queue_item* q, const ftn_addr& a)
    {
        // The builder takes over the queue given to it. Box files go in front, so its head has to
        // be read after the scan and used in place of q.
        queue_builder queue(q);
        outbound_scan_boxes(queue, &a, 1, &cfg);
        return queue.head;
    }
    // "kind flavour name" of each item, in queue order.
    static std::vector<std::string> describe(queue_item* q)
    {
        std::vector<std::string> v;
        for (queue_item* it : items(q)) {
            std::string s;
            // A zero kind or flavour is shown as '0', since a zero byte inside the string would be
            // hard to see in a failed comparison.
            s += it->kind ? it->kind : '0';
            s += ' ';
            s += it->flavour ? it->flavour : '0';
            s += ' ';
            // A status item carries the name read from inside the file, so it is shown whole;
            // other items are cut to their file name.
            s += it->kind == 's' ? it->path : fs::path(it->path).filename().string();
            v.push_back(s);
        }
        return v;
    }
};

using strings = std::vector<std::string>;

TEST_F(ScanTest, MarkingScanReadsBsoNames)
{
    nodes({"2:999/45", "3:999/45", "2:1/10", "2:1/10.11"});
    struct mark {
        const char* address;
        const char* marks;   // mail/files/busy
    };
    // Names are hex: 999 is 03e7 and 45 is 002d, so 03e7002d is 2:999/45, and
    // 0001000a.pnt/0000000b is 2:1/10.11. When two files compete the more urgent flavour stays, as
    // with "CUT" over "cut". The row with .xut shows four near misses: an unknown letter, an
    // ending too long, a digit that is not hex, and only seven digits.
    struct {
        strings files;
        std::vector<mark> expected;
    } cases[] = {
        {{"outbound/03e7002d.cut"}, {{"2:999/45", "c/-/-"}}},
        {{"outbound/03E7002D.CUT", "outbound/03e7002d.cut"}, {{"2:999/45", "C/-/-"}}},
        {{"outbound/03e7002d.req"}, {{"2:999/45", "-/h/-"}}},
        {{"outbound/03e7002d.dlo", "outbound/03e7002d.hut", "outbound/03e7002d.try"},
         {{"2:999/45", "h/d/-"}}},
        {{"outbound/03e7002d.xut", "outbound/03e7002d.cutx", "outbound/03e7002g.cut",
          "outbound/3e7002d.cut"},
         {{"2:999/45", "-/-/-"}}},
        {{"outbound/03e7002d.bsy", "outbound/03e7002d.IUT"}, {{"2:999/45", "I/-/b"}}},
        {{"outbound/0001000a.pnt/0000000b.flo"}, {{"2:1/10", "-/-/-"}, {"2:1/10.11", "-/f/-"}}},
        {{"outbound.003/03e7002d.cut"}, {{"3:999/45", "c/-/-"}, {"2:999/45", "-/-/-"}}},
        // The default zone under a zone name is not the default outbound.
        {{"outbound.002/03e7002d.cut"}, {{"2:999/45", "-/-/-"}}},
        // A zone directory's name is the zone and nothing after it.
        {{"outbound.003.old/03e7002d.cut"}, {{"3:999/45", "-/-/-"}, {"2:999/45", "-/-/-"}}},
        {{"outbound/03e7002e.cut"}, {{"2:999/46", "absent"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0]);
        reset_tree();
        for (const std::string& f : c.files) put(f);
        mark_all();
        for (const mark& m : c.expected) EXPECT_EQ(marks(m.address), m.marks) << m.address;
    }
}

TEST_F(ScanTest, ZoneDirectoryOfTheDefaultZoneIsScannedWhenDefzoneDiffers)
{
    // The plain outbound directory now stands for zone 3, so its .dut marks 3:999/45. The .cut in
    // outbound.003 is not read: 'c' is more urgent than 'd' and would have shown instead.
    cfg.domains[0].defzone = 3;
    nodes({"3:999/45", "2:999/45"});
    put("outbound.003/03e7002d.cut");
    put("outbound/03e7002d.dut");
    mark_all();
    EXPECT_EQ(marks("3:999/45"), "d/-/-");
    EXPECT_EQ(marks("2:999/45"), "-/-/-");
}

TEST_F(ScanTest, HoldFileFoundByTheScanHoldsTheNode)
{
    nodes({"2:999/45"});
    int64_t until = time_now() + 3600;
    // A .hld file holds the end of the hold as decimal seconds, and the scan copies it to the
    // node.
    put("outbound/03e7002d.hld", std::to_string(until));
    mark_all();
    EXPECT_EQ(find("2:999/45")->hold_until, until);
    clear_node_marks(&cfg);
    // Clearing the marks resets the hold as well, so it lasts only if the next scan finds the file
    // again.
    EXPECT_EQ(find("2:999/45")->hold_until, 0);
}

TEST_F(ScanTest, UnknownAddressNeedsDefnodeForTheMarkingScan)
{
    put("outbound/03e7002e.cut");
    mark_all();
    EXPECT_EQ(marks("2:999/46"), "absent");
    // A session for exactly that address takes the file all the same.
    queue_item* q = session("2:999/46");
    EXPECT_EQ(describe(q), strings{"m c 03e7002e.cut"});
    queue_free(q);

    // With a default node configured, the same file makes the scan add 2:999/46 to the node list
    // and mark it.
    ASSERT_TRUE(ftn_test::feed(&cfg, "defnode -"));
    mark_all();
    EXPECT_EQ(marks("2:999/46"), "c/-/-");
}

// Names whose numbers lie beyond an address part's range name no node:
// even with a default node none is made for them, and none cut to 16 bits.
TEST_F(ScanTest, NamesBeyondTheAddressRangeNameNoNode)
{
    ASSERT_TRUE(ftn_test::feed(&cfg, "defnode -"));
    // Each name would look valid if its number were cut to 16 bits. Hex 10001 is 65537 and would
    // become zone 1; 00010000 would become point 0. In ASO, where the parts are decimal, 65582
    // would become node 46 and 65538 zone 2.
    struct {
        bool aso;
        std::vector<std::string> names;
    } layouts[] = {
        {false, {"outbound.10001/03e7002e.cut", "outbound/03e7002e.pnt/00010000.cut"}},
        {true, {"outbound/2.999.65582.0.cut", "outbound/2.65536.46.0.cut",
                "outbound/65538.999.46.0.cut", "outbound/2.999.46.65536.cut"}},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.aso ? "ASO" : "BSO");
        reset_tree();
        cfg.aso = l.aso;
        for (const std::string& n : l.names) put(n.c_str());
        mark_all();
        std::vector<std::string> made;
        // The callback is a plain function with a void pointer, so the lambda captures nothing and
        // gets the vector through its argument.
        node_foreach(
            &cfg,
            [](ftn_node* n, void* arg) {
                static_cast<std::vector<std::string>*>(arg)->push_back(addr_string(n->addr));
                return 0;
            },
            &made);
        for (const std::string& m : made) {
            ftn_addr a;
            EXPECT_TRUE(addr_parse(m.c_str(), &a, &cfg)) << m;
            // Looking for the prefix at position 0 also catches a point of the wrongly cut
            // address.
            EXPECT_NE(m.rfind("2:999/46", 0), 0u) << m;
            EXPECT_NE(m.rfind("1:999/46", 0), 0u) << m;
        }
    }
}

// A session with many addresses gets the queue that listing each
// address's directory for it alone, address by address, would give: the
// same items in the same order, in BSO and in ASO.
TEST_F(ScanTest, ManyAddressesQueueAsEachScannedAlone)
{
    struct layout {
        bool aso;
        strings files;
    } layouts[] = {
        {false, {"outbound/03e7002d.out", "outbound/03E7002D.flo", "outbound/03e7002e.cut",
                 "outbound/03e7002d.req", "outbound/03e7002d.pnt/00000001.hut",
                 "outbound/03e7002d.pnt/00000002.out", "outbound.003/03e7002d.out",
                 "outbound/03e70063.out"}},
        {true, {"outbound/2.999.45.0.out", "outbound/2.999.45.0.flo", "outbound/2.999.46.0.cut",
                "outbound/2.999.45.1.hut", "outbound/2.999.45.2.out", "outbound/3.999.45.0.out",
                "outbound/2.999.99.0.out"}},
    };
    for (const layout& l : layouts) {
        reset_tree();
        cfg.aso = l.aso;
        for (const std::string& f : l.files) put(f, "/nonexistent\n");
        std::vector<ftn_addr> addrs;
        // The list is deliberately untidy: 2:999/45 comes twice, 2:999/47 has no files, and points
        // stand apart from their node. Sorting or grouping the addresses must not show in the
        // queue.
        for (const char* a : {"2:999/46", "2:999/45.2", "2:999/45", "3:999/45", "2:999/45.1",
                              "2:999/47", "2:999/45"})
            addrs.push_back(addr(a));

        // Each address's directory scanned for it alone, as one queue.
        queue_item* alone = nullptr;
        for (const ftn_addr& a : addrs) {
            char base[PATH_BUF];
            addr_outbound_base(base, &a, &cfg);
            // The base is a path without its extension, so its parent is the directory to list;
            // for a BSO point that is the .pnt directory of its node.
            std::string dir = fs::path(base).parent_path().string();
            queue_builder queue(alone);
            outbound_scan_dir(queue, dir.c_str(), &a, &cfg);
            // Each scan continues the queue of the one before, so the new head is carried over to
            // the next address.
            alone = queue.head;
        }
        queue_item* q = outbound_scan_addrs(nullptr, addrs.data(), (int)addrs.size(), true, &cfg);
        // Two empty queues would be equal too; the lower bound makes sure there is something to
        // compare.
        EXPECT_GE(describe(q).size(), 6u) << l.aso;
        EXPECT_EQ(describe(q), describe(alone)) << l.aso;
        strings paths_q, paths_alone;
        for (queue_item* it : items(q)) paths_q.push_back(it->path);
        for (queue_item* it : items(alone)) paths_alone.push_back(it->path);
        // File names alone are not enough: 03e7002d.out exists both in the plain outbound and in
        // outbound.003, and only the full path tells them apart.
        EXPECT_EQ(paths_q, paths_alone) << l.aso;
        queue_free(q);
        queue_free(alone);
    }
}

// A session of few addresses looks for each one's names directly, one of
// many lists the directory: both take the same files, in small or capital
// letters, and a flavour letter keeps its case.
TEST_F(ScanTest, FewAddressesFindTheirNamesAsTheListingDoes)
{
    nodes({"2:999/45"});
    for (const char* f : {"outbound/03e7002d.cut", "outbound/03E7002D.Hut", "outbound/03e7002d.OUT",
                          "outbound/03e7002d.Flo", "outbound/03E7002D.REQ",
                          "outbound/03e7002e.out", "outbound/03e7002d.xyz"})
        put(f, "/nonexistent\n");
    // Written apart from the others because a status file needs a name, a size and a time to give
    // an item.
    put("outbound/03e7002d.stc", "file.zip 100 1700000000");
    // The list is in sorted order, where capitals come before small letters. The file for node 46
    // and the one ending in .xyz are left out.
    const strings expected{"l F 03e7002d.Flo", "m H 03E7002D.Hut", "m O 03e7002d.OUT",
                           "m c 03e7002d.cut", "r h 03E7002D.REQ", "s h file.zip"};
    queue_item* q = session("2:999/45");
    strings few = describe(q);
    // The two ways of looking may queue the files in a different order; here only the set of files
    // matters.
    std::sort(few.begin(), few.end());
    EXPECT_EQ(few, expected);
    queue_free(q);

    std::vector<ftn_addr> addrs{addr("2:999/45")};
    // These forty addresses own no files. They only make the session long enough to list the
    // directory, so the result must still be the same six items.
    for (int i = 0; i < 40; i++) {
        std::string a = "2:998/" + std::to_string(i + 1);
        addrs.push_back(addr(a.c_str()));
    }
    q = outbound_scan_addrs(nullptr, addrs.data(), (int)addrs.size(), true, &cfg);
    strings many = describe(q);
    std::sort(many.begin(), many.end());
    EXPECT_EQ(many, expected);
    queue_free(q);
}

TEST_F(ScanTest, AsoNames)
{
    cfg.aso = 1;
    nodes({"2:999/45"});
    put("outbound/2.999.45.0.out");
    put("outbound/2.999.45.0.stc", "file.zip 100 1700000000");
    put("outbound/2.999.45.out");         // no point: not an ASO name
    put("outbound/2.999.45.0.flow");
    put("outbound/2.999.45.0 .out");
    put("outbound/2.999.45.1.hut");       // a point the node list does not know
    mark_all();
    // The .out gives the mail mark and the .stc an 'h' among the files. The names ending in .flow
    // or with a space before the dot leave nothing.
    EXPECT_EQ(marks("2:999/45"), "o/h/-");
    EXPECT_EQ(marks("2:999/45.1"), "absent");

    queue_item* q = session("2:999/45");
    strings got = describe(q);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (strings{"m o 2.999.45.0.out", "s h file.zip"}));
    queue_free(q);

    // A session needs no entry in the node list: the point that the marking scan passed over gets
    // its file here.
    q = session("2:999/45.1");
    EXPECT_EQ(describe(q), strings{"m h 2.999.45.1.hut"});
    queue_free(q);
}

TEST_F(ScanTest, SessionScanTakesOnlyTheAddressItself)
{
    nodes({"2:1/10", "2:1/10.11", "3:999/45"});
    put("outbound/0001000a.out");
    put("outbound/0001000b.out");
    put("outbound/0001000a.pnt/0000000b.flo");
    put("outbound/0001000a.pnt/0000000c.flo");
    put("outbound.003/03e7002d.cut");
    // Neighbours in the tree must not leak into each other. The node does not take the files of
    // its points, the point takes neither its node's nor those of point 12, and 0001000b.out
    // belongs to node 11 and not to point 11.
    struct {
        const char* address;
        strings expected;
    } cases[] = {
        {"2:1/10", {"m o 0001000a.out"}},
        {"2:1/10.11", {"l f 0000000b.flo"}},
        {"3:999/45", {"m c 03e7002d.cut"}},
        {"2:1/12@nowhere", {}},   // no outbound for an unconfigured domain
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        queue_item* q = session(c.address);
        EXPECT_EQ(describe(q), c.expected);
        for (queue_item* it : items(q)) {
            ftn_addr a = addr(c.address);
            EXPECT_EQ(addr_compare(&it->address, &a), 0);
            EXPECT_EQ(it->action, 'd');
            // Scanning only queues; an item becomes sent when queue_next hands it out.
            EXPECT_EQ(it->sent, 0);
        }
        queue_free(q);
    }
}

TEST_F(ScanTest, SendIfPwdSparesUnprotectedAddressesOfAnsweredSessions)
{
    cfg.send_if_pwd = 1;
    std::string box = tmp.file("fbox");
    fs::create_directories(box);
    snprintf(cfg.filebox, sizeof cfg.filebox, "%s", box.c_str());
    // Only the first node has a password. The second is the one whose outbound file may be held
    // back.
    nodes({"2:999/45 - secret", "2:999/47"});
    put("outbound/03e7002d.out");
    put("outbound/03e7002f.out");
    put("fbox/2.999.47.0/f.zip");
    ftn_addr both[2] = {addr("2:999/45"), addr("2:999/47")};
    // In an answered session the outbound file of the unprotected 2:999/47 is left out, but its
    // box file still comes. In an outgoing one both outbound files are queued, with that of the
    // later address in front, since each address's items are put at the head.
    struct {
        bool outgoing;
        strings expected;
    } cases[] = {
        {false, {"0 f f.zip", "m o 03e7002d.out"}},
        {true, {"0 f f.zip", "m o 03e7002f.out", "m o 03e7002d.out"}},
    };
    for (const auto& c : cases) {
        queue_item* q = outbound_scan_addrs(nullptr, both, 2, c.outgoing, &cfg);
        EXPECT_EQ(describe(q), c.expected) << c.outgoing;
        queue_free(q);
    }
}

TEST_F(ScanTest, SharedAddressMarksItsMembersButIsQueuedOnce)
{
    nodes({"2:999/45", "2:999/99"});
    // Each shares the other: the marking must still end.
    cfg.share.push_back({addr("2:999/99"), {addr("2:999/45")}});
    cfg.share.push_back({addr("2:999/45"), {addr("2:999/99")}});
    put("outbound/03e70063.cut");
    mark_all();
    EXPECT_EQ(marks("2:999/99"), "c/-/-");
    EXPECT_EQ(marks("2:999/45"), "c/-/-");
    queue_item* q = session("2:999/99");
    ASSERT_EQ(describe(q), strings{"m c 03e70063.cut"});
    ftn_addr shared = addr("2:999/99");
    // The item keeps the shared address it was found under, not that of a member.
    EXPECT_EQ(addr_compare(&q->address, &shared), 0);
    queue_free(q);
}

TEST_F(ScanTest, UnreadableDomainIsLoggedAndTheScanGoesOn)
{
    nodes({"2:999/45"});
    std::string missing = tmp.file("gone") + "/out";
    ASSERT_TRUE(ftn_test::feed(&cfg, "domain other " + missing + " 4"));
    // The new domain was fed last. Moving it to the front has the scan meet the failure before the
    // good domain, so the mark below proves that the scan went on.
    std::rotate(cfg.domains.begin(), cfg.domains.end() - 1, cfg.domains.end());
    put("outbound/03e7002d.cut");
    ftn_test::log_capture cap;
    mark_all();
    // The log names the parent directory, because that is what gets listed to find zone
    // directories lying beside the outbound.
    EXPECT_TRUE(cap.has("cannot opendir " + tmp.file("gone") + ": " + error_text(OS_ENOENT), 1));
    EXPECT_EQ(marks("2:999/45"), "c/-/-");
}

TEST_F(ScanTest, BoxFilesComePacketsFirstTicsLastOldestFirst)
{
    std::string box = tmp.file("fbox");
    snprintf(cfg.filebox, sizeof cfg.filebox, "%s", box.c_str());
    nodes({"2:999/45"});
    // Ages in seconds set the order. The packet leads though it is the youngest at 100, the .tic
    // ends the list though it is the oldest at 400, and between them come 300, 250 and 200. The
    // hidden file and the subdirectory give no item.
    put("fbox/2.999.45.0/a.tic", "x", 400);
    put("fbox/2.999.45.0/b.pkt", "x", 100);
    put("fbox/2.999.45.0/c.su0", "x", 300);
    put("fbox/2.999.45.0/d.zip", "x", 200);
    put("fbox/2.999.45.0/e.zip", "x", 250);
    put("fbox/2.999.45.0/.hidden");
    fs::create_directories(box + "/2.999.45.0/sub");
    ftn_addr a = addr("2:999/45");
    queue_item* before = queue_add_file(nullptr, "/x/earlier", &a, 'o', 'd', 'm', &cfg);
    // The item queued before stays behind the box files, and the links across the join are checked
    // below along with the rest.
    queue_item* q = box_queue(before, a);
    EXPECT_EQ(describe(q), (strings{"0 f b.pkt", "0 f c.su0", "0 f e.zip", "0 f d.zip",
                                    "0 f a.tic", "m o earlier"}));
    for (queue_item* it : items(q)) {
        EXPECT_EQ(addr_compare(&it->address, &a), 0);
        EXPECT_EQ(it->action, 'd');
        if (it->next) {
            EXPECT_EQ(it->next->prev, it);
        }
    }
    EXPECT_EQ(q->prev, nullptr);
    queue_free(q);
}

TEST_F(ScanTest, EveryBoxGivesItsFlavour)
{
    std::string obox = tmp.file("obox");
    snprintf(cfg.filebox, sizeof cfg.filebox, "%s", tmp.file("fbox").c_str());
    snprintf(cfg.brakebox, sizeof cfg.brakebox, "%s", tmp.file("bbox").c_str());
    // The last two fields of the node line are the outbox's flavour and its directory, so the
    // capital 'C' is expected back unchanged.
    nodes({"2:999/45 - - C " + obox});
    // The flavour comes from the node line for the outbox, from the last word of the name for the
    // bbox directories, and from an added H for the fbox ones, which are 'f' without it. Long and
    // short names of the same address both count.
    struct {
        const char* dir;
        char flavour;
    } cases[] = {
        {"obox", 'C'},
        {"bbox/fidonet.2.999.45.0.Immediate", 'i'},
        {"bbox/fidonet.2.999.45.0.Crash", 'c'},
        {"bbox/fidonet.2.999.45.0.Direct", 'd'},
        {"bbox/fidonet.2.999.45.0.Normal", 'f'},
        {"bbox/fidonet.2.999.45.0.Hold", 'h'},
        {"fbox/2.999.45.0", 'f'},
        {"fbox/2.999.45.0.H", 'h'},
        {"fbox/020V701D.00", 'f'},
        {"fbox/020V701D.00H", 'h'},
    };
    for (const auto& c : cases) put(std::string(c.dir) + "/file");
    ftn_addr a = addr("2:999/45");
    queue_item* q = box_queue(nullptr, a);
    std::vector<queue_item*> got = items(q);
    // One file lies in each directory, so an equal count shows that no box was missed or read
    // twice.
    ASSERT_EQ(got.size(), std::size(cases));
    for (const auto& c : cases) {
        std::string path = tmp.file(std::string(c.dir) + "/file");
        auto it = std::find_if(got.begin(), got.end(),
                               [&](queue_item* i) { return path == i->path; });
        ASSERT_NE(it, got.end()) << c.dir;
        EXPECT_EQ((*it)->flavour, c.flavour) << c.dir;
    }
    queue_free(q);

    // The marking scan sees the same boxes; the brakebox's immediate wins.
    mark_all();
    // Box files count as files and not as mail, hence the dash in front. Here 'i' goes before even
    // a capital 'C'.
    EXPECT_EQ(marks("2:999/45"), "-/i/-");
}

TEST_F(ScanTest, EmptyBoxesGoOnlyWithDeleteboxOutboxesNever)
{
    std::string obox = tmp.file("obox");
    snprintf(cfg.filebox, sizeof cfg.filebox, "%s", tmp.file("fbox").c_str());
    nodes({"2:999/45 - - f " + obox});
    std::string fbox = tmp.file("fbox/2.999.45.0");
    struct {
        int deletebox;
        bool subdir;          // the filebox holds only a directory
        bool fbox_left;
        int level;            // of the log line about the filebox, 0 none
    } cases[] = {
        {0, false, true, 0},
        {1, false, false, 3},
        {1, true, true, 1},
    };
    for (const auto& c : cases) {
        // The trace number joins both settings: 0, 10 and 11 for the three cases.
        SCOPED_TRACE(c.deletebox * 10 + c.subdir);
        // Both boxes are made anew in each case, as the one before may have deleted the filebox.
        fs::create_directories(obox);
        fs::create_directories(fbox);
        if (c.subdir) fs::create_directories(fbox + "/sub");
        cfg.deletebox = c.deletebox;
        ftn_test::log_capture cap;
        ftn_addr a = addr("2:999/45");
        EXPECT_EQ(box_queue(nullptr, a), nullptr);
        EXPECT_TRUE(fs::exists(obox));
        // A subdirectory gives no item, yet it keeps the filebox from being removed. That is the
        // third case, where the box stays and the failure is logged.
        EXPECT_EQ(fs::exists(fbox), c.fbox_left);
        if (c.level == 3) {
            EXPECT_TRUE(cap.has("Empty filebox " + fbox + " deleted", 3));
        }
        if (c.level == 1) {
            std::string prefix = "Cannot delete empty filebox " + fbox + ": ";
            auto lines = cap.lines();
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
                // The line must be longer than the prefix, which shows that a reason follows the
                // colon without tying the test to its wording.
                return l.level == 1 && l.text.rfind(prefix, 0) == 0 && l.text.size() > prefix.size();
            }));
        }
        if (c.level == 0) {
            EXPECT_TRUE(cap.lines().empty());
        }
        fs::remove_all(fbox);
    }
}

TEST(BoxNames, ShortBoxName)
{
    // Digits are base 32, from 0 to V: two for the zone, three each for net and node, and two for
    // the point after the dot. 999 is 31 * 32 + 7, so 0V7, and 45 is 32 + 13, so 01D. 32767 is the
    // largest value three digits hold, VVV; 32768 leaves 32 for the leading digit, which gives
    // Z00.
    struct {
        int zone, net, node, point;
        const char* name;
    } cases[] = {
        {2, 999, 45, 0, "020V701D.00"},
        {2, 999, 45, 3, "020V701D.03"},
        {1, 32767, 32767, 1023, "01VVVVVV.VV"},
        {1, 1024, 0, 32, "01100000.10"},
        // The leading digit takes what is left; past 'V' it is 'Z'.
        {1024, 32768, 32768, 1024, "Z0Z00Z00.Z0"},
    };
    for (const auto& c : cases) {
        ftn_addr a = ftn_test::addr_of("fidonet", c.zone, c.net, c.node, c.point);
        // The name takes eleven characters and the closing zero, so sixteen bytes are enough.
        char buf[16];
        EXPECT_STREQ(box_short_name(buf, &a), c.name);
    }
}

} // namespace
