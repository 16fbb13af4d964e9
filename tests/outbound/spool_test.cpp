// Spool removal at a known line: the offsets read_flow_line_at hands out,
// marking that line alone (however long the flow file), the fallback when
// the line no longer names the file, and the reader's position kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "outbound/flow.h"
#include "outbound_fixture.h"

using outb_test::OutboundTest;
namespace fs = std::filesystem;

namespace {

class SpoolAtTest : public OutboundTest {
protected:
    std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    struct line_read {
        std::string path;
        char action;
        int64_t start;
    };
    std::vector<line_read> all_lines(FILE* f)
    {
        std::vector<line_read> v;
        char path[PATH_BUF], action;
        int64_t start;
        while (read_flow_line_at(path, &action, &start, f)) v.push_back({path, action, start});
        return v;
    }
};

TEST_F(SpoolAtTest, OffsetsOfTheLinesThatStillHaveWork)
{
    std::string flo = put("outbound/03e7002d.flo", "~/done\n\n^/del\n#/trunc\n/plain\n");
    FILE* f = std::fopen(flo.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<line_read> v = all_lines(f);
    std::fclose(f);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].path, "/del");
    EXPECT_EQ(v[0].action, 'd');
    EXPECT_EQ(v[0].start, 8);
    EXPECT_EQ(v[1].path, "/trunc");
    EXPECT_EQ(v[1].action, 't');
    EXPECT_EQ(v[1].start, 14);
    EXPECT_EQ(v[2].path, "/plain");
    EXPECT_EQ(v[2].action, 0);
    EXPECT_EQ(v[2].start, 22);
}

TEST_F(SpoolAtTest, MarksTheLineHandedOutAndKeepsTheReadersPlace)
{
    std::string a = put("files/a.zip"), b = put("files/b.zip");
    std::string flo = put("outbound/03e7002d.flo", "^" + a + "\n" + b + "\n^" + a + "\n");
    FILE* f = std::fopen(flo.c_str(), "rb+");
    ASSERT_NE(f, nullptr);
    char path[PATH_BUF], action;
    int64_t start;
    ASSERT_TRUE(read_flow_line_at(path, &action, &start, f));
    EXPECT_EQ(path, a);
    open_flow own{f, flo.c_str()};
    EXPECT_EQ(remove_from_spool_at(&own, flo.c_str(), a.c_str(), start, 'd', nullptr, &cfg), 1);
    EXPECT_FALSE(fs::exists(a));
    // The reader goes on where it was: the next line is b's.
    ASSERT_TRUE(read_flow_line_at(path, &action, &start, f));
    EXPECT_EQ(path, b);
    std::fclose(f);
    // Only the line handed out is marked; nothing else of the file changed.
    EXPECT_EQ(read(flo), "~" + a + "\n" + b + "\n^" + a + "\n");

    // Without the reader (the flow file read to its end) the same; the flow
    // file stays until asked about as a whole.
    EXPECT_EQ(remove_from_spool_at(nullptr, flo.c_str(), b.c_str(), start, 0, nullptr, &cfg), 1);
    // The mark takes the place of the line's first character.
    EXPECT_EQ(read(flo), "~" + a + "\n~" + b.substr(1) + "\n^" + a + "\n");
    EXPECT_TRUE(fs::exists(b));
}

TEST_F(SpoolAtTest, ALineThatMovedFallsBackToEveryLineNamingTheFile)
{
    std::string a = put("files/a.zip");
    std::string flo = put("outbound/03e7002d.flo", "/other\n" + a + "\n" + a + "\n");
    std::string kill;
    // Offset 0 names another file now (a tosser rewrote the flow file).
    EXPECT_EQ(remove_from_spool_at(nullptr, flo.c_str(), a.c_str(), 0, 's', &kill, &cfg), 1);
    EXPECT_EQ(read(flo), "/other\n~" + a.substr(1) + "\n~" + a.substr(1) + "\n");
    EXPECT_EQ(kill, a);
    // Everything done: asked about as a whole, the flow file goes.
    std::string last = put("outbound/03e7002e.flo", "~/x\n");
    EXPECT_EQ(remove_from_spool(nullptr, last.c_str(), nullptr, 0, nullptr, &cfg), 1);
    EXPECT_FALSE(fs::exists(last));
}

} // namespace
