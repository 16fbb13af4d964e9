// Binary log and history records, decoded field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ftn/node.h"
#include "protocol/binlog.h"
#include "protocol/session.h"

namespace {

// Encodes sessions into fixed-size binary log and history records and checks the bytes at their
// offsets. The binary log test reads the fields back with u16 and u32, low byte first, while the
// history test builds the whole expected record and compares it byte by byte. Records are mostly
// filled with 0xee beforehand, so a byte the encoder leaves out shows up.
uint32_t u16(const unsigned char* b, int off) { return b[off] | b[off + 1] << 8; }
// Low half first: the bytes 90 78 56 34 give 0x7890 and 0x3456, together 0x34567890. The halves
// are unsigned, so the shift cannot overflow into a sign bit.
uint32_t u32(const unsigned char* b, int off) { return u16(b, off) | u16(b, off + 2) << 16; }

ftn_addr addr(const char* domain, int zone, int net, int node, int point)
{
    ftn_addr a{};
    // Copying one byte less than the field holds keeps the final zero from the initialiser, so a
    // long domain is cut but still terminated.
    std::strncpy(a.domain, domain, sizeof a.domain - 1);
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = point;
    return a;
}

const int64_t START = 1700000000;

TEST(Binlog, RecordFields)
{
    // An outgoing record takes its address from the called node even when the remote presented
    // another: the first case expects 2:100/200, not 5020/1.7. Status is 3 for failure, 1 for a
    // good outgoing and 2 for a good incoming session, and 0 when a good one has no address.
    ftn_node called{};
    called.addr = addr("fidonet", 2, 100, 200, 0);
    struct {
        const char* what;
        bool outgoing;
        int remote_addrs;
        const char* result;
        uint32_t zone, net, node, point, status;
    } cases[] = {
        {"failed outgoing", true, 1, "failed", 2, 100, 200, 0, 3},
        {"good outgoing", true, 0, "OK", 2, 100, 200, 0, 1},
        {"good incoming", false, 1, "OK", 70000 & 0xffff, 5020, 1, 7, 2},
        {"result in any case", false, 1, "ok", 70000 & 0xffff, 5020, 1, 7, 2},
        {"failed incoming", false, 1, "failed", 70000 & 0xffff, 5020, 1, 7, 3},
        {"no address, failed", false, 0, "failed", 0, 0, 0, 0, 3},
        {"no address, OK", false, 0, "OK", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        session_state s;
        s.called_node = c.outgoing ? &called : nullptr;
        for (int i = 0; i < c.remote_addrs; i++)
            s.hs.remote_addrs.push_back(addr("fidonet", 70000, 5020, 1, 7));
        s.session_start = START;
        s.in.recv_bytes = 0x1234567890ull;  // low 32 bits kept
        s.out.sent_bytes = 4000000000ull;
        s.in.recv_count = 300;
        s.out.sent_count = 2;
        unsigned char rec[BINLOG_RECORD_SIZE];
        std::memset(rec, 0xee, sizeof rec);
        binlog_record(rec, c.result, &s, 10800, START + 75);
        EXPECT_EQ(u16(rec, 0), c.zone);
        EXPECT_EQ(u16(rec, 2), c.net);
        EXPECT_EQ(u16(rec, 4), c.node);
        EXPECT_EQ(u16(rec, 6), c.point);
        EXPECT_EQ(u32(rec, 8), (uint32_t)(START + 10800));
        EXPECT_EQ(u32(rec, 12), 75u);
        EXPECT_EQ(u32(rec, 16), 0x34567890u);
        EXPECT_EQ(u32(rec, 20), 4000000000u);
        // The file counts have one byte each, so 300 is stored as 44.
        EXPECT_EQ(rec[24], 300 & 0xff);
        EXPECT_EQ(rec[25], 2);
        EXPECT_EQ(u16(rec, 26), c.status);
    }
}

TEST(Binlog, TimesAfter2038StayUnsigned)
{
    session_state s;
    s.session_start = 4000000000LL;  // the year 2096
    unsigned char rec[BINLOG_RECORD_SIZE];
    // The zone offset may be negative. The sum 3999996400 is above the signed 32-bit limit and
    // must still be stored whole.
    binlog_record(rec, "OK", &s, -3600, 4000000000LL + 10);
    EXPECT_EQ(u32(rec, 8), 4000000000u - 3600u);
    EXPECT_EQ(u32(rec, 12), 10u);
}

TEST(History, RecordFields)
{
    session_state s;
    s.hs.remote_addrs = {addr("averyveryverylongdomain", 2, 5020, 1, 3),
                         addr("fidonet", 1, 2, 3, 0)};
    s.session_start = START;
    s.in.recv_bytes = 1234;
    s.out.sent_bytes = 5678;
    const std::string sysname(60, 'S'), location = "Location that is much longer than thirty-nine";
    std::strcpy(s.hs.remote_sysname, sysname.c_str());
    std::strcpy(s.hs.remote_location, location.c_str());
    unsigned char rec[HISTORY_RECORD_SIZE];
    std::memset(rec, 0xee, sizeof rec);
    ASSERT_TRUE(history_record(rec, &s, 7200, START + 30));

    // The expected record starts as zeros while rec was filled with 0xee, so the encoder has to
    // clear the unused tail of each text field itself.
    unsigned char want[HISTORY_RECORD_SIZE] = {};
    // Zone, net, node and point of the first address, low byte first: 5020 is 0x139c and so
    // becomes 9c 13. The second address must not appear.
    const unsigned char head[] = {2, 0, 0x9c, 0x13, 1, 0, 3, 0};
    std::memcpy(want, head, sizeof head);
    std::memcpy(want + 8, "averyveryverylo", 15);
    auto put32 = [&](int off, uint32_t v) {
        for (int i = 0; i < 4; i++) want[off + i] = (unsigned char)(v >> (8 * i));
    };
    put32(24, (uint32_t)(START + 7200));
    // History stores the end as a second local time, whereas the binary log stores the duration.
    put32(28, (uint32_t)(START + 30 + 7200));
    // The texts are cut to leave a final zero: 31 of the 60 letters in the 32 bytes from offset
    // 32, and 39 characters in the 40 bytes from 64.
    std::memcpy(want + 32, sysname.data(), 31);
    std::memcpy(want + 64, location.data(), 39);
    put32(104, 1234);
    put32(108, 5678);
    for (int i = 0; i < HISTORY_RECORD_SIZE; i++) EXPECT_EQ(rec[i], want[i]) << "byte " << i;

    session_state none;
    // A session without any remote address gives no record.
    EXPECT_FALSE(history_record(rec, &none, 0, START));
}

} // namespace
