// norvd-log against what the daemon really writes (a session's binary log
// and history records), and against records made by hand for its edges:
// failed and address-less sessions, remote texts that need quoting in CSV,
// a torn last record, unreadable files and bad command lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/calling_node.h"
#include "support/daemon.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace {

using norvd_test::calling_node;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;

// Appends the low 16 bits of v, low byte first, so the records come out the same whatever the byte
// order of the host. Higher bits are dropped.
void put16(std::string* b, unsigned v)
{
    *b += char(v & 0xff);
    *b += char((v >> 8) & 0xff);
}
// The low half goes first, which keeps the whole value little-endian: 0x01020304 becomes 04 03 02
// 01.
void put32(std::string* b, uint32_t v)
{
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}
// Makes a text field of exactly size bytes. At most size - 1 characters are kept, so at least one
// NUL ends the text; size must be 1 or more, because size - 1 would wrap at 0.
std::string padded(const std::string& text, size_t size)
{
    std::string t = text.substr(0, size - 1);
    return t + std::string(size - t.size(), '\0');
}

// One binary log record: four address parts of 2 bytes, four 4-byte values, two single-byte file
// counts and a 2-byte status, 28 bytes in all. The order of the appends is the layout, and a file
// count above 255 does not fit.
std::string binlog_rec(unsigned zone, unsigned net, unsigned node, unsigned point, uint32_t start,
                       uint32_t len, uint32_t rcvd, uint32_t sent, int frcvd, int fsent,
                       unsigned status)
{
    std::string b;
    put16(&b, zone);
    put16(&b, net);
    put16(&b, node);
    put16(&b, point);
    put32(&b, start);
    put32(&b, len);
    put32(&b, rcvd);
    put32(&b, sent);
    b += char(frcvd);
    b += char(fsent);
    put16(&b, status);
    return b;
}

// One history record of 116 bytes, with the point fixed at 0. Unlike the binary log it stores an
// end time instead of a length, and has byte totals but no file counts.
std::string history_rec(unsigned zone, unsigned net, unsigned node, const std::string& domain,
                        uint32_t start, uint32_t end, const std::string& sysname,
                        const std::string& location, uint32_t rcvd, uint32_t sent)
{
    std::string b;
    put16(&b, zone);
    put16(&b, net);
    put16(&b, node);
    put16(&b, 0);
    b += padded(domain, 16);
    put32(&b, start);
    put32(&b, end);
    b += padded(sysname, 32);
    b += padded(location, 40);
    put32(&b, rcvd);
    put32(&b, sent);
    put32(&b, 0);
    return b;
}

// Splits at newlines and drops them; a final newline adds no empty entry.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> v;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        v.push_back(text.substr(pos, nl - pos));
        // Without this break, npos + 1 would wrap to 0 and the loop would start over for ever.
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return v;
}

TEST(HistoryReader, WhatTheDaemonWrote)
{
    // The called side; it must be up before the caller, whose node line below carries its port.
    test_daemon b({"binlog norvd.bin\nfdinhist in.hist\nfdouthist out.hist\n", {"-s"}});
    ASSERT_TRUE(b.start()) << b.console();
    calling_node a;
    a.extra = "node 2:5020/9999 127.0.0.1:" + std::to_string(b.port()) + " secret\n";
    write_file(a.out(std::string(norvd_test::CALLED_BASE) + ".cut"), std::string(300, 'P'));
    ASSERT_TRUE(a.start({"-p"}));
    ASSERT_EQ(a.wait_exit(60000), 0) << a.dump();
    // The caller's exit does not show that the called daemon is done with the session, so its own
    // log line is awaited before its files are read.
    ASSERT_TRUE(b.wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1")) << b.log_text();

    run_result r = run_program(NORVD_LOG_BIN, {"-b", b.dir() + "/norvd.bin", "-i", b.dir() + "/in.hist"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The session of the call: incoming, from 2:5020/1, one file of 300
    // bytes received; its history line carries the caller's names.
    EXPECT_NE(r.out.find("  in  2:5020/1  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("rcvd 1 files 300 bytes, sent 0 files 0 bytes"), std::string::npos) << r.out;
    // The domain tells this line from the one above: only the history record holds it.
    EXPECT_NE(r.out.find("in  2:5020/1@fidonet  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"calling node\" \"Loopback\""), std::string::npos) << r.out;
    // The summary sums the binary log: the call and the start probe's
    // session (which presented no address).
    EXPECT_NE(r.out.find("2:5020/1 "), std::string::npos);
    std::vector<std::string> l = lines(r.out);
    bool found = false;
    // A summary row starts with the address, so only a match at position 0 counts. The flag makes
    // a missing row fail, as the loop alone would pass.
    for (const std::string& s : l)
        if (s.rfind("2:5020/1 ", 0) == 0) {
            found = true;
            EXPECT_NE(s.find("        1      0          1            300          0              0"),
                      std::string::npos)
                << s;
        }
    EXPECT_TRUE(found) << r.out;
}

TEST(HistoryReader, RecordsMadeByHand)
{
    temp_tree t("hist");
    const std::string bin = t.file("b.bin"), hist = t.file("o.hist");
    // 2027-01-02 10:00:00 as stored seconds.
    const uint32_t T = 1798884000;
    // The last arguments 1, 3, 0 and 2 come out below as out, failed, noaddr and in. 70000 - 65536
    // gives zone 4464, and 255 is the largest file count, which must not be read as -1. The file
    // is 4 * 28 + 10 bytes long.
    write_file(bin, binlog_rec(2, 5020, 1, 0, T, 65, 1000, 2000, 3, 4, 1) +
                        binlog_rec(2, 5020, 1, 0, T + 100, 5, 0, 0, 0, 0, 3) +
                        binlog_rec(0, 0, 0, 0, T + 200, 1, 0, 0, 0, 0, 0) +
                        // zone 70000 keeps its low 16 bits when written
                        binlog_rec(70000 & 0xffff, 1, 2, 3, T + 300, 1, 1, 1, 255, 1, 2) +
                        std::string(10, 'x'));
    write_file(hist, history_rec(2, 5020, 1, "fidonet", T, T + 65, "Node, \"quoted\"",
                                 "Line\nbreak", 1000, 2000));

    run_result r = run_program(NORVD_LOG_BIN, {"-b", bin});
    EXPECT_EQ(r.exit_code, 0);
    // A torn tail is only a warning on standard error: the exit code stays 0 and the whole records
    // are still listed.
    EXPECT_EQ(r.err, "norvd-log: " + bin + ": 10 bytes at the end are no whole record, ignored\n");
    std::vector<std::string> l = lines(r.out);
    ASSERT_GE(l.size(), 4u) << r.out;
    EXPECT_EQ(l[0], "2027-01-02 10:00:00  out  2:5020/1  65s  rcvd 3 files 1000 bytes, sent 4 files 2000 bytes");
    EXPECT_EQ(l[1], "2027-01-02 10:01:40  failed  2:5020/1  5s  rcvd 0 files 0 bytes, sent 0 files 0 bytes");
    EXPECT_EQ(l[2], "2027-01-02 10:03:20  noaddr  0:0/0  1s  rcvd 0 files 0 bytes, sent 0 files 0 bytes");
    EXPECT_EQ(l[3], "2027-01-02 10:05:00  in  4464:1/2.3  1s  rcvd 255 files 1 bytes, sent 1 files 1 bytes");

    r = run_program(NORVD_LOG_BIN, {"-c", "-o", hist});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    l = lines(r.out);
    ASSERT_GE(l.size(), 2u) << r.out;
    EXPECT_EQ(l[0], "start,direction,address,seconds,files_rcvd,bytes_rcvd,files_sent,bytes_sent,sysname,location");
    // The remote's texts: printable, and quoted where CSV needs it.
    EXPECT_EQ(l[1], "2027-01-02 10:00:00,out,2:5020/1@fidonet,65,,1000,,2000,\"Node, \"\"quoted\"\"\",Line\\x0abreak");

    // Summary only, per link: sessions, failures, files, bytes.
    r = run_program(NORVD_LOG_BIN, {"-s", "-c", "-b", bin});
    EXPECT_EQ(r.exit_code, 0);
    // The whole output is compared, so no session line may appear. Rows are in address order, not
    // file order; 2:5020/1 adds up its good and its failed session, and the session without an
    // address counts as not failed.
    EXPECT_EQ(r.out, "link,sessions,failed,files_rcvd,bytes_rcvd,files_sent,bytes_sent\n"
                     "0:0/0,1,0,0,0,0,0\n"
                     "2:5020/1,2,1,3,1000,4,2000\n"
                     "4464:1/2.3,1,0,255,1,1,1\n");
}

TEST(HistoryReader, BadCommandLinesAndFiles)
{
    struct {
        std::vector<std::string> args;
        int code;
        const char* err;
    } cases[] = {
        {{}, 1, "usage: norvd-log"},
        {{"-x"}, 1, "usage: norvd-log"},
        {{"-b"}, 1, "usage: norvd-log"},
        {{"-b", "/no/such/file"}, 1, "norvd-log: /no/such/file: {2} No such file or directory"},
    };
    for (const auto& c : cases) {
        run_result r = run_program(NORVD_LOG_BIN, c.args);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // Asked for, the usage text goes to standard output with code 0; in the cases above it goes to
    // standard error with code 1.
    run_result r = run_program(NORVD_LOG_BIN, {"-h"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("usage: norvd-log"), std::string::npos);
}

} // namespace
