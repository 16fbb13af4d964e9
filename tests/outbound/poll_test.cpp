// Polls from the command line and after failed calls, and the printq
// listing of the node marks, on a throw-away outbound tree.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"
#include "ftn/ftn_test_util.h"
#include "support/log_capture.h"
#include "outbound/poll.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

// Runs polls and the node listing against a real directory tree and judges them by the files left
// behind, the log lines and the node list. SetUp feeds one domain and one node but only names the
// outbound directory, so whatever stands in it later was made by the poll or by the test. A
// typical test calls poll_node or create_poll and then compares files() with the names it expects.
// The listing tests put marks on nodes, by a scan or by hand, and read the printed text back
// through listing().
class PollTest : public ::testing::Test {
protected:
    temp_tree tmp;
    config cfg;
    ftn_test::log_capture log;
    std::string out;

    void SetUp() override
    {
        out = tmp.file("outbound");
        ASSERT_TRUE(ftn_test::feed_all(&cfg, {"domain fidonet " + out + " 2",
                                              "address 2:5020/1",
                                              "node 2:5020/2 host.example"}));
    }

    ftn_addr addr(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        return a;
    }

    ftn_node* find(const char* text)
    {
        ftn_addr a = addr(text);
        for (ftn_node* n : cfg.nodes)
            if (!addr_compare(&n->addr, &a)) return n;
        return nullptr;
    }

    // Every file below the outbound, relative to it.
    std::vector<std::string> files()
    {
        std::vector<std::string> v;
        // A recursive iterator throws on a missing directory, and a poll that was refused may
        // leave none, so that case counts as no files.
        if (!fs::exists(out)) return v;
        for (auto& e : fs::recursive_directory_iterator(out))
            if (e.is_regular_file()) v.push_back(fs::relative(e.path(), out).string());
        // Directory order is unspecified; sorting lets tests compare whole vectors.
        std::sort(v.begin(), v.end());
        return v;
    }

    void put(const std::string& rel)
    {
        fs::path p = fs::path(out) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "x";
    }

    std::string listing()
    {
        std::FILE* f = std::tmpfile();
        print_node_marks(f, &cfg);
        // The stream has just been written to, so it must be repositioned before it can be read.
        std::rewind(f);
        std::string s;
        // The character is held in an int, so that EOF stays distinct from a byte of value 255.
        for (int c; (c = std::fgetc(f)) != EOF;) s += (char)c;
        std::fclose(f);
        return s;
    }
};

TEST_F(PollTest, PollOfConfiguredNodeIsImmediateAndMadeOnce)
{
    EXPECT_EQ(poll_node("2:5020/2", &cfg), 1);
    EXPECT_TRUE(log.has("creating a poll for 2:5020/2@fidonet (`i' flavour)", 4));
    // Net and node are four hex digits each: 5020 is 139c and 2 is 0002.
    EXPECT_EQ(files(), std::vector<std::string>{"139c0002.ilo"});
    EXPECT_EQ(fs::file_size(fs::path(out) / "139c0002.ilo"), 0u);

    // A second poll finds the file and changes nothing.
    std::ofstream(fs::path(out) / "139c0002.ilo") << "keep";
    // The zone is left out here and completed from the configuration. The four bytes of "keep"
    // must survive, so an existing file is neither emptied nor added to.
    EXPECT_EQ(poll_node("5020/2", &cfg), 1);
    EXPECT_EQ(files(), std::vector<std::string>{"139c0002.ilo"});
    EXPECT_EQ(fs::file_size(fs::path(out) / "139c0002.ilo"), 4u);
    EXPECT_EQ(find("2:5020/2")->hosts, "host.example");
}

TEST_F(PollTest, PollOfUnknownNodeAddsItAtItsDnsName)
{
    ASSERT_EQ(find("2:5020/77"), nullptr);
    EXPECT_EQ(poll_node("2:5020/77.3", &cfg), 1);
    ftn_node* n = find("2:5020/77.3");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->hosts, "*");
    EXPECT_STREQ(n->pwd, "-");
    // Node 77 is hex 4d, and point 3 gets its own file in the .pnt directory of that node.
    EXPECT_EQ(files(), std::vector<std::string>{"139c004d.pnt/00000003.ilo"});
}

TEST_F(PollTest, TextThatIsNoAddressMakesNothing)
{
    EXPECT_EQ(poll_node("not-an-address", &cfg), 0);
    EXPECT_TRUE(log.has("`not-an-address' cannot be parsed as a Fido-style address\n", 1));
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(cfg.nodes.size(), 1u);
}

TEST_F(PollTest, FlavourGivesTheExtension)
{
    struct flavour_case {
        char flavour;
        const char* file;
    } cases[] = {
        {'C', "139c0002.clo"}, {'c', "139c0002.clo"}, {'o', "139c0002.flo"},
        {'I', "139c0002.ilo"}, {'d', "139c0002.dlo"}, {'F', "139c0002.flo"},
        {'h', "139c0002.hlo"}, {0, "139c0002.flo"},
    };
    for (const flavour_case& c : cases) {
        // Several flavours share a name, such as 'C' and 'c', so a file left by the previous case
        // would hide a poll that made nothing.
        fs::remove_all(out);
        ftn_addr a = addr("2:5020/2");
        EXPECT_EQ(create_poll(&a, c.flavour, &cfg), 1) << c.flavour;
        EXPECT_EQ(files(), std::vector<std::string>{c.file}) << (int)c.flavour;
    }
}

TEST_F(PollTest, UnknownDomainGetsNoPoll)
{
    ftn_addr a = ftn_test::addr_of("othernet", 5, 1, 2, 0);
    EXPECT_EQ(create_poll(&a, 'c', &cfg), 0);
    EXPECT_TRUE(log.has("othernet: unknown domain", 1));
    EXPECT_TRUE(files().empty());
}

TEST_F(PollTest, PollThatCannotBeCreatedIsReported)
{
    // A plain file where the outbound directory should be.
    fs::create_directories(tmp.path);
    std::ofstream(out) << "in the way";
    ftn_addr a = addr("2:5020/2");
    EXPECT_EQ(create_poll(&a, 'c', &cfg), 0);
    bool reported = false;
    // Only the start of the line is compared, as the rest is the system's own error text.
    for (const ftn_test::log_line& l : log.lines())
        if (l.level == 1 && l.text.rfind("cannot create " + out + "/139c0002.clo: ", 0) == 0)
            reported = true;
    EXPECT_TRUE(reported);
}

TEST_F(PollTest, ListingAfterMarkingScan)
{
    ASSERT_TRUE(ftn_test::feed_all(&cfg, {"node 2:5020/3 -", "node 2:5020/4 *"}));
    put("139c0002.cut");
    put("139c0002.flo");
    put("139c0002.csy");
    put("139c0003.hut");
    put("139c0003.bsy");
    // A node held until a time to come, with nothing waiting, is not listed.
    std::ofstream(fs::path(out) / "139c0004.hld") << (long long)(time_now() + 3600);
    // Clearing first leaves just the marks that the scan finds in the files above.
    clear_node_marks(&cfg);
    outbound_scan_all(&cfg);
    ASSERT_GT(find("2:5020/4")->hold_until, time_now());
    // The two letters are mail and files: .cut and .flo give "cf", .csy gives "call", and .hut
    // with .bsy gives "h-" and "busy".
    EXPECT_EQ(listing(), "$ cf 2:5020/2@fidonet\tcall\n"
                         "  h- 2:5020/3@fidonet\tbusy\n");
}

TEST_F(PollTest, ListingFields)
{
    ASSERT_TRUE(ftn_test::feed_all(&cfg, {"node 2:5020/3 *", "node 2:5020/1.7 *"}));
    EXPECT_EQ(listing(), "");
    ftn_node* held = find("2:5020/3");
    held->files_flavour = 'F';
    held->hold_until = 1700000000;
    find("2:5020/1.7")->mail_flavour = 'I';
    struct tm lt;
    // The expected time goes through the same local conversion, so the test holds in whatever time
    // zone it runs.
    time_local(1700000000, &lt);
    char when[32];
    std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &lt);
    // Point 1.7 is printed before node 3 although its line was fed second.
    EXPECT_EQ(listing(), "$ I- 2:5020/1.7@fidonet\n"
                         "  -F 2:5020/3@fidonet (hold until " + std::string(when) + ")\n");
}

} // namespace
