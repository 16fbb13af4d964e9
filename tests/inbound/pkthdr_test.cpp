// The packet-header check: the origin address taken from the header of a
// received packet against the remote's addresses, which nodes and session
// types are checked, and the extension given to a packet that fails.
#include <cstring>

#include "ftn/node.h"
#include "inbound_test_util.h"

using namespace inb_test;

namespace {

constexpr int64_t T = 1700000000;

// Values that header() turns into packet bytes. The defaults describe a well-formed packet from
// 2:100/1.0, so a case needs to set only what it wants to differ.
struct pkt {
    int node = 1, net = 100, zone = 2, point = 0;  // zone and point at 46 and 50
    int version = 2;
    int product = 0xfe;
    int qm_zone = 0;   // at 34
    int aux_net = 0;   // at 38
    bool cw = true;    // type 2+ capability word and its swapped copy
    // Bytes of the header that reach the disk: 60 is all that header() fills in, 20 gives a
    // truncated file, and 0 makes the test write no file at all.
    size_t length = 60;
};

// Stores the low 16 bits of v, low byte first: 999 (0x03e7) becomes e7 03, and -1 becomes ff ff.
// The string must already reach past off + 1, since nothing here extends it.
void put16(std::string& b, int off, int v) {
    b[off] = (char)(v & 0xff);
    b[off + 1] = (char)((v >> 8) & 0xff);
}

// Builds the full 60 bytes first and cuts afterwards, so every offset is valid while writing, even
// for a short packet.
std::string header(const pkt& p) {
    std::string b(60, '\0');
    put16(b, 0, p.node);
    put16(b, 18, p.version);
    put16(b, 20, p.net);
    b[24] = (char)p.product;
    put16(b, 34, p.qm_zone);
    put16(b, 38, p.aux_net);
    // The same word 0x0001 is stored at 44 low byte first and at 40 high byte first. With cw off
    // both stay zero, and the cases then expect the zone and point further on to be disregarded.
    if (p.cw) {
        b[40] = 0x00;   // 0x0001 byte-swapped
        b[41] = 0x01;
        b[44] = 0x01;
        b[45] = 0x00;
    }
    // Written even when cw is off, so that a plain type 2 packet carries misleading values which
    // the check has to ignore.
    put16(b, 46, p.zone);
    put16(b, 50, p.point);
    // A length of 20 keeps the version at 18 but drops the net at 20 and everything after it.
    b.resize(p.length);
    return b;
}

// The cases show how HC works: 1 forces the check even for a session type outside the configured
// set, -1 switches it off, and 0 leaves the choice to check_pkthdr. A pwd of "-" counts as no
// password, so such a node is not secure.
struct node_spec {
    int HC;
    const char* pwd;
};

struct hdr_case {
    const char* what;
    pkt p;
    std::vector<ftn_addr> remote;
    int check;                  // check_pkthdr
    const char* ext;            // pkthdr_badext
    // Entry i belongs to remote[i], so this list must not be longer than remote. A remote without
    // an entry is an unlisted node.
    std::vector<node_spec> nodes;  // nodes for the remote addresses, in order
    const char* final_name;     // the name handed in
    int expect;
    const char* final_after;
    int level;                  // of the expected line, -1 none
    const char* line;           // "%D" stands for the data path; a prefix for level 1 "..."
};

class PacketHeader : public ::testing::TestWithParam<hdr_case> {};

// Calls the check directly on a data file in the temp directory. Nothing is moved: the outcome is
// the return value, the rewritten final_path and the log.
TEST_P(PacketHeader, ChecksTheOriginAddress) {
    const hdr_case& c = GetParam();
    env e;
    e.cfg.check_pkthdr = c.check;
    e.cfg.pkthdr_badext = c.ext;
    for (size_t i = 0; i < c.nodes.size(); ++i)
        node_add(&e.cfg, &c.remote[i], nullptr, c.nodes[i].pwd, '-', nullptr, nullptr, -1, -1, 0,
                 -1, c.nodes[i].HC);
    std::string data = e.temp + "/0000abcd.dt";
    if (c.p.length) write_file(data, header(c.p));
    // Passed in and possibly rewritten: a failed check swaps the extension in this buffer, while a
    // passed or skipped one leaves it as it was.
    char final_path[PATH_BUF];
    snprintf(final_path, sizeof final_path, "%s/%s", e.in.c_str(), c.final_name);
    EXPECT_EQ(verify_packet_header((int)c.remote.size(), c.remote.data(), "0000ffff.pkt",
                                   data.c_str(), final_path, &e.cfg),
              c.expect);
    EXPECT_EQ(std::string(final_path), e.in + "/" + c.final_after);
    std::string line = c.line;
    // The data path differs from run to run, so the table can only hold a placeholder for it.
    if (size_t at = line.find("%D"); at != std::string::npos) line.replace(at, 2, data);
    // A trailing "..." stands for the system's error text, which varies by platform, so only the
    // part before it is compared.
    if (c.level == 1 && line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0) {
        EXPECT_TRUE(e.log->has_prefix(1, line.substr(0, line.size() - 3)));
    } else if (c.level >= 0) {
        EXPECT_TRUE(e.log->has(c.level, line));
    } else {
        // A passed check logs the packet's address at level 5. An empty log therefore shows that
        // the check was skipped, not that it ran and succeeded.
        EXPECT_TRUE(e.log->lines().empty());
    }
}

const ftn_addr A1 = addr(2, 100, 1), A2 = addr(2, 100, 2), P5 = addr(2, 100, 1, 5);
pkt at(int zone, int net, int node, int point = 0) {
    pkt p;
    p.zone = zone;
    p.net = net;
    p.node = node;
    p.point = point;
    return p;
}
pkt with_version(int v) { pkt p; p.version = v; return p; }
pkt shortened() { pkt p; p.length = 20; return p; }
pkt missing() { pkt p; p.length = 0; return p; }
// The net field holds -1 (ff ff) and the real net 100 sits in the auxiliary field. The check must
// put them together as 2:100/1.5, which matches P5 but not A1, whose point is 0.
pkt point_on_fakenet() { pkt p = at(2, -1, 1, 5); p.aux_net = 100; return p; }
// Zone 7 and point 9 are written, but without the capability word they must read as unknown. The
// log shows -1:100/1.-1, and net and node alone are enough to match A1.
pkt plain_type2() { pkt p = at(7, 100, 1, 9); p.cw = false; return p; }
// Only the zone at offset 34 is set; the one at 46 is 0. With 2 the packet passes as 2:100/1.-1,
// with 3 it fails, so this zone is compared while the unknown point is not.
pkt old_zone(int zone) { pkt p = at(0, 100, 1); p.cw = false; p.product = 0x29; p.qm_zone = zone; return p; }

// Most cases that expect a skip carry the wrong node 999, which would fail if it were looked at.
// The last three cover the new extension: "badpkt" is cut to "bad", "b" is used as it is, and a
// name without a dot stays unchanged although the result is still 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketHeader,
    ::testing::Values(
        hdr_case{"good", at(2, 100, 1), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", 5, "pkt addr is 2:100/1.0 for 0000ffff.pkt"},
        hdr_case{"other_node", at(2, 100, 999), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"other_zone", at(1, 100, 1), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 1:100/1.0 (file 0000ffff.pkt)"},
        hdr_case{"second_aka", at(2, 100, 2), {A1, A2}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", 5, "pkt addr is 2:100/2.0 for 0000ffff.pkt"},
        hdr_case{"point_aux_net", point_on_fakenet(), {P5}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", 5, "pkt addr is 2:100/1.5 for 0000ffff.pkt"},
        hdr_case{"point_wrong", point_on_fakenet(), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/1.5 (file 0000ffff.pkt)"},
        hdr_case{"type2_net_node_only", plain_type2(), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", 5, "pkt addr is -1:100/1.-1 for 0000ffff.pkt"},
        hdr_case{"old_zone_field", old_zone(2), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", 5, "pkt addr is 2:100/1.-1 for 0000ffff.pkt"},
        hdr_case{"old_zone_wrong", old_zone(3), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 3:100/1.-1 (file 0000ffff.pkt)"},
        hdr_case{"version", with_version(1), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "pkt 0000ffff.pkt version is 1, expected 2; header check failed"},
        hdr_case{"short", shortened(), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "file %D read error: ..."},
        hdr_case{"no_data", missing(), {A1}, ATYPE_ALL, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "can't open file %D: ..."},
        hdr_case{"no_extension", at(2, 100, 999), {A1}, 0, "", {}, "0000ffff.pkt", 1, "0000ffff.pkt", -1, ""},
        hdr_case{"nohc", at(2, 100, 999), {A1}, ATYPE_ALL, "bad", {{-1, "-"}}, "0000ffff.pkt", 1, "0000ffff.pkt", -1, ""},
        hdr_case{"hc_overrides_set", at(2, 100, 999), {A1}, ATYPE_SECURE, "bad", {{1, "-"}}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"secure_set_nonsecure", at(2, 100, 999), {A1}, ATYPE_SECURE, "bad", {{0, "-"}}, "0000ffff.pkt", 1, "0000ffff.pkt", -1, ""},
        hdr_case{"secure_set_secure", at(2, 100, 999), {A1}, ATYPE_SECURE, "bad", {{0, "pw"}}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"unsecure_set_secure", at(2, 100, 999), {A1}, ATYPE_UNSECURE, "bad", {{0, "pw"}}, "0000ffff.pkt", 1, "0000ffff.pkt", -1, ""},
        hdr_case{"listed_set_unknown", at(2, 100, 999), {A1}, ATYPE_LISTED, "bad", {}, "0000ffff.pkt", 1, "0000ffff.pkt", -1, ""},
        hdr_case{"listed_set_listed", at(2, 100, 999), {A1}, ATYPE_LISTED, "bad", {{0, "-"}}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"unlisted_set_unknown", at(2, 100, 999), {A1}, ATYPE_UNLISTED, "bad", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"long_extension_cut", at(2, 100, 999), {A1}, ATYPE_ALL, "badpkt", {}, "0000ffff.pkt", 0, "0000ffff.bad", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"short_extension", at(2, 100, 999), {A1}, ATYPE_ALL, "b", {}, "0000ffff.pkt", 0, "0000ffff.b", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"},
        hdr_case{"final_without_dot", at(2, 100, 999), {A1}, ATYPE_ALL, "bad", {}, "0000ffff", 0, "0000ffff", 1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"}),
    [](const auto& info) { return std::string(info.param.what); });

// Through the whole reception: the packet is stored, under the bad name.
TEST(PacketHeaderStore, BadPacketStoredUnderCheckExtension) {
    env e;
    e.cfg.check_pkthdr = ATYPE_ALL;
    e.cfg.pkthdr_badext = "bad";
    std::string final_path;
    std::string data = header(at(2, 100, 999)) + "body";
    // The result is 1 although the header check fails: a bad packet is stored under another name,
    // not refused.
    ASSERT_EQ(e.receive("0000ffff.pkt", data, T, &final_path), 1);
    EXPECT_EQ(final_path, e.in + "/0000ffff.bad");
    EXPECT_EQ(read_file(final_path), data);
    // Comparing the whole directory also shows that neither a .pkt copy nor the partial pair is
    // left.
    EXPECT_EQ(entries(e.in), std::set<std::string>{"0000ffff.bad"});
    EXPECT_TRUE(e.log->has(1, "bad pkt addr: 2:100/999.0 (file 0000ffff.pkt)"));
    // A second bad packet of that name bumps the bad name (other content:
    // the same bytes again would be a copy of the first).
    ASSERT_EQ(e.receive("0000ffff.pkt", data + "!", T, &final_path), 1);
    // The bump goes to the last character before the extension, f to g, so the packet keeps the
    // extension that marks it as bad.
    EXPECT_EQ(final_path, e.in + "/0000fffg.bad");
}

} // namespace
