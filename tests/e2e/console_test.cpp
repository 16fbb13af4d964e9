// The console of a daemon whose standard error is no terminal (here a
// file, under systemd the journal): plain lines without the wiping frame,
// and transfer progress at most once per tenth of a file, not per block.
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

int count_lines_with(const std::string& text, const std::string& what)
{
    int n = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.find(what) != std::string::npos) ++n;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return n;
}

TEST(Console, ProgressOffATerminalOncePerTenth)
{
    // A megabyte in 4 KiB blocks: 256 blocks each way.
    test_daemon b({"percents\nconlog 2\n", {"-s"}});
    ASSERT_TRUE(b.start()) << b.console();
    calling_node a;
    a.extra = "percents\nnode 2:5020/9999 127.0.0.1:" + std::to_string(b.port()) + " secret\n";
    std::string data(1 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 97) data[i] = char(i * 31);
    write_file(a.out(std::string(norvd_test::CALLED_BASE) + ".cut"), data);
    ASSERT_TRUE(a.start({"-p"}));
    ASSERT_EQ(a.wait_exit(60000), 0) << a.dump();
    ASSERT_TRUE(b.wait_for("done (from 2:5020/1@fidonet, OK, S/R: 0/1")) << b.log_text();

    const std::string got = b.console(), sent = a.console();
    int rcvd_lines = count_lines_with(got, "bytes (");
    int sent_lines = count_lines_with(sent, "bytes (");
    EXPECT_GE(rcvd_lines, 1) << got;
    EXPECT_LE(rcvd_lines, 10) << got;
    EXPECT_GE(sent_lines, 1) << sent;
    EXPECT_LE(sent_lines, 10) << sent;
    EXPECT_NE(got.find("/1048576 bytes (100%)"), std::string::npos) << got;
    // No frame for a terminal: neither the carriage return nor the spaces.
    EXPECT_EQ(got.find('\r'), std::string::npos);
    EXPECT_EQ(sent.find('\r'), std::string::npos);
    EXPECT_EQ(got.find("                              "), std::string::npos);
    // The progress never reaches the log file.
    EXPECT_EQ(b.log_text().find("bytes ("), std::string::npos);
}

} // namespace

namespace {

// On a terminal (here the pseudo-terminal of script(1)): the wiping frame,
// and one progress line per file rewritten in place, with bytes, rate and
// time left, not one line per block.
TEST(Console, ProgressOnATerminalIsOneLineRewritten)
{
    run_result probe = run_program("/bin/sh", {"-c", "command -v script"});
    if (probe.exit_code != 0) GTEST_SKIP() << "script(1) is not installed";
    test_daemon b({"", {"-s"}});
    ASSERT_TRUE(b.start()) << b.console();
    temp_tree t("tty");
    const std::string out = t.mkdir("out"), in = t.mkdir("in");
    const std::string conf = t.file("caller.conf");
    write_file(conf, "domain fidonet " + out + " 2\naddress 2:5020/1@fidonet\n"
                     "sysname caller\nsysop \"Test Sysop\"\nlocation here\nnodeinfo TCP\n"
                     "inbound " + in + "\nconlog 2\npercents\n"
                     "node 2:5020/9999 127.0.0.1:" + std::to_string(b.port()) + " secret\n");
    write_file(out + "/" + norvd_test::CALLED_BASE + ".cut", std::string(1 << 20, 'y'));
    const std::string typescript = t.file("typescript");
    run_result r = run_program("script", {"-q", "-e", "-c", std::string(NORVD_BIN) + " -p " + conf,
                                          typescript},
                               {"-NORVD_RERUN"}, 60);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const std::string tty = read_file(typescript);
    // Progress lines of the file, each begun by the frame and left open.
    size_t lines = 0;
    for (size_t at = tty.find("sent "); at != std::string::npos; at = tty.find("sent ", at + 1))
        if (tty.compare(at, 5, "sent ") == 0 && tty.find(" bytes (", at) != std::string::npos) ++lines;
    EXPECT_GE(lines, 1u) << tty;
    EXPECT_LE(lines, 20u) << tty;
    EXPECT_NE(tty.find("CPS, "), std::string::npos) << tty;
    EXPECT_NE(tty.find(" left"), std::string::npos) << tty;
    EXPECT_NE(tty.find(std::string(30, ' ') + "\r"), std::string::npos) << tty;
}

} // namespace
