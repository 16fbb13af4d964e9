// Framing and the two pumps over a real loopback connection: coalescing of
// queued commands, what goes out first, file data blocks, malformed blocks
// from the remote, the peer's close, and the cipher switch at a block
// boundary.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "config/config.h"
#include "ftn/node.h"
#include "support/log_capture.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/crypt.h"
#include "protocol/driver.h"
#include "protocol/frame.h"
#include "support/norvp_peer.h"
#include "util/str.h"

namespace {

using norvp_test::peer;
using norvp_test::peer_block;
using norvp_test::peer_status;

// Gives each test a fresh loopback connection between a scripted remote and a session opened on
// the other end. The tests call the two pumps themselves, so the session state can be inspected
// between one step and the next.
class FrameTest : public ::testing::Test {
protected:
    peer remote;
    os_socket sock = OS_BAD_SOCKET;
    session_state s;
    config cfg;

    void SetUp() override
    {
        // The remote must listen before its port is asked for, and the connect must come before
        // the accept: the system completes the connection from the listen queue, so one thread can
        // do both in turn.
        ASSERT_TRUE(remote.listen());
        sock = os_tcp_socket(OS_AF_INET);
        ASSERT_NE(sock, OS_BAD_SOCKET);
        os_addr to = os_addr_from_ipv4(0x7f000001, remote.port());
        ASSERT_EQ(1, os_connect(sock, &to, 5));
        ASSERT_TRUE(remote.accept(5000));
        test_log().start();
        // The null node makes this the answering side; a test that needs the calling side sets
        // called_node afterwards.
        session_open(&s, sock, nullptr, &cfg);
    }

    void TearDown() override
    {
        test_log().stop();
        if (sock != OS_BAD_SOCKET) os_closesocket(sock);
    }

    // Runs pull_input whenever input is waiting until done() holds or
    // a pull ends the session; the last pull's result.
    io_result pull_until(const std::function<bool()>& done, int timeout_ms = 5000)
    {
        // Running out of time also returns done, so a caller that waits for an event checks for it
        // again afterwards.
        uint64_t end = os_monotonic_ms() + (uint64_t)timeout_ms;
        io_result rc = io_result::done;
        while (!done() && rc == io_result::done && os_monotonic_ms() < end) {
            // Bytes already taken from the socket no longer make it readable, so the session's own
            // buffer is asked first; polling alone could wait while a whole block lies ready.
            if (input_buffered(&s) || os_poll(sock, OS_POLL_READ, 50) > 0) rc = pull_input(&s, &cfg);
        }
        return rc;
    }

    // Pushes until nothing is left to send; false on a fatal result.
    bool push_all(int timeout_ms = 5000)
    {
        uint64_t end = os_monotonic_ms() + (uint64_t)timeout_ms;
        // Work can sit in four places: queued commands, bytes in the buffer, an open file and a
        // pending empty block. Leaving one out would end the loop early.
        while (!s.frame.cmd_queue.empty() || s.frame.out_pending > 0 || s.out.send_file.stream ||
               s.out.send_empty_block) {
            if (os_monotonic_ms() >= end) return false;
            io_result rc = push_output(&s, &cfg);
            if (rc == io_result::failed) return false;
            if (rc == io_result::would_block) os_poll(sock, OS_POLL_WRITE, 100);
        }
        return true;
    }

    // A missing or unexpected block comes back as text in angle brackets, so a plain comparison
    // fails and shows what went wrong. A block that arrived is used up either way.
    std::string next_text(int want_type)
    {
        peer_block b;
        if (remote.recv_block(b, 5000) != peer_status::ok) return "<nothing>";
        if (!b.is_cmd || b.type != want_type) return "<other block>";
        return b.text;
    }
};

TEST_F(FrameTest, QueuedCommandsLeaveInOneSend)
{
    queue_command(&s, M_NUL, "SYS ", "a");
    queue_command(&s, M_NUL, "ZYZ b", nullptr);
    queue_commandf(&s, M_NUL, "LOC %s", "c");
    EXPECT_EQ(3, (int)s.frame.cmd_queue.size());
    EXPECT_EQ(3, s.batch_cmd_count);
    EXPECT_EQ(1, test_log().count("send message NUL SYS a"));

    // Filling the buffer sends nothing yet.
    ASSERT_EQ(io_result::done, push_output(&s, &cfg));
    // Each command is a two-byte header, one type byte and five characters, without a terminating
    // zero: 3 * 8 = 24 bytes.
    EXPECT_EQ(3 * (2 + 1 + 5), s.frame.out_pending);
    EXPECT_EQ(0, (int)s.frame.cmd_queue.size());
    EXPECT_EQ(0, test_log().count_prefix("sending "));

    // A command queued now waits behind the bytes already in the buffer.
    queue_command(&s, M_NUL, "NDL d", nullptr);
    ASSERT_EQ(io_result::done, push_output(&s, &cfg));
    EXPECT_EQ(1, test_log().count("sending 24 byte(s)"));
    EXPECT_EQ(1, test_log().count("data sent"));
    // The push that sent the 24 bytes did not also load NDL d; that takes another push.
    EXPECT_EQ(1, (int)s.frame.cmd_queue.size());
    ASSERT_TRUE(push_all());
    EXPECT_EQ(2, test_log().count("data sent"));

    EXPECT_EQ("SYS a", next_text(M_NUL));
    EXPECT_EQ("ZYZ b", next_text(M_NUL));
    EXPECT_EQ("LOC c", next_text(M_NUL));
    EXPECT_EQ("NDL d", next_text(M_NUL));
}

TEST_F(FrameTest, LongCommandGoesAloneAndTooLongEndsSession)
{
    // Body 32767 bytes: longer than the coalescing limit with its header,
    // but it fits the buffer and must not stall the queue.
    std::string big(32766, 'x');
    queue_command(&s, M_NUL, "SYS a", nullptr);
    queue_command(&s, M_NUL, big.c_str(), nullptr);
    ASSERT_EQ(io_result::done, push_output(&s, &cfg));
    EXPECT_EQ(2 + 1 + 5, s.frame.out_pending);
    ASSERT_TRUE(push_all());
    EXPECT_EQ("SYS a", next_text(M_NUL));
    EXPECT_EQ(big, next_text(M_NUL));

    // One more character makes the body 32768, which the header cannot hold. Queueing accepts it;
    // the failure comes when the push tries to load it.
    queue_command(&s, M_NUL, std::string(32767, 'y').c_str(), nullptr);
    EXPECT_EQ(io_result::failed, push_output(&s, &cfg));
    EXPECT_EQ(1, test_log().count("size of msg we want to send is too big (32768)"));
}

TEST_F(FrameTest, PasswordNeverLogged)
{
    ftn_node node{};
    node.addr.zone = 2;
    str_copy_n(node.pwd, "-", sizeof node.pwd);
    s.called_node = &node;  // the calling side ignores a password it gets

    queue_command(&s, M_PWD, "queued-secret", nullptr);
    EXPECT_EQ(1, test_log().count("send message PWD "));
    ASSERT_TRUE(push_all());
    EXPECT_EQ("queued-secret", next_text(M_PWD));

    ASSERT_TRUE(remote.send_command(M_PWD, "received-secret"));
    EXPECT_EQ(io_result::done,
              pull_until([] { return test_log().count_prefix("rcvd msg PWD") > 0; }));
    EXPECT_EQ(1, test_log().count("rcvd msg PWD "));
    EXPECT_FALSE(test_log().contains("queued-secret"));
    EXPECT_FALSE(test_log().contains("received-secret"));
}

TEST_F(FrameTest, MalformedBlocksAreLoggedAndIgnored)
{
    // The top bit of the two-byte header marks a command and the rest is the body length: 80 03
    // announces three bytes, here the type ff and "ab". Lengths are passed to std::string because
    // blocks contain zero bytes, and the literals are split so that "ab" is not read as part of
    // the hex escape.
    struct {
        std::string raw;
        const char* line;  // expected complaint, or null for none
    } cases[] = {
        {std::string("\x80\x00", 2), "zero length command from remote (must be at least 1)"},
        {std::string("\x80\x01\x0b", 3), "unknown msg type from remote: 11"},
        {std::string("\x80\x03\xff" "ab", 5), "unknown msg type from remote: 255"},
        {std::string("\x80\x02\x80" "z", 4), "unknown msg type from remote: 128"},
        {std::string("\x00\x05" "hello", 7), "ignoring data block (5 byte(s))"},
        {std::string("\x00\x00", 2), nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line ? c.line : "empty data block");
        test_log().start();
        std::string marker = "NDL marker " + std::to_string(n++);
        ASSERT_TRUE(remote.send_raw(c.raw));
        // A good command behind the bad block shows that exactly the announced bytes were skipped;
        // one too many or too few would garble the marker.
        ASSERT_TRUE(remote.send_command(M_NUL, marker));
        EXPECT_EQ(io_result::done,
                  pull_until([&] { return test_log().count("rcvd msg NUL " + marker) > 0; }));
        EXPECT_EQ(1, test_log().count("rcvd msg NUL " + marker));
        if (c.line) {
            EXPECT_EQ(1, test_log().count(c.line));
        }
        EXPECT_EQ(0, test_log().count_prefix("ignoring data block (0"));
        EXPECT_EQ(-1, s.frame.in_block_size);
        EXPECT_FALSE(s.frame.net_error);
    }
}

TEST_F(FrameTest, PeerClosingMidBlockEndsSession)
{
    ASSERT_TRUE(remote.send_raw(std::string("\x80\x10" "abc", 5)));
    remote.close();
    // The condition never holds, so the loop ends on a failed pull; a timeout would give done and
    // fail the test.
    EXPECT_EQ(io_result::failed, pull_until([] { return false; }));
    EXPECT_EQ(1, test_log().count("recv: connection closed by foreign host"));
    EXPECT_TRUE(s.frame.net_error);
}

TEST_F(FrameTest, CipherStartsExactlyAtBlockBoundary)
{
    // The remote (calling side) switches right after its clear block and
    // sends both at once, so that the second block's bytes already wait in
    // the socket while the first one is handled.
    ASSERT_TRUE(remote.send_command(M_NUL, "VER clear block"));
    remote.start_cipher("pass word", true);
    ASSERT_TRUE(remote.send_command(M_NUL, "VER ciphered block"));

    // The wait ends after the pull that finished the clear block. If that pull had also decoded
    // the next block, its bytes would have been read without the cipher.
    EXPECT_EQ(io_result::done,
              pull_until([] { return test_log().count("rcvd msg NUL VER clear block") > 0; }));
    EXPECT_EQ(1, test_log().count("rcvd msg NUL VER clear block"));
    // Side 0 here pairs with the remote's true: one end's sending keys must be the other's
    // receiving keys.
    setup_crypt_keys(s.frame.tx_keys, s.frame.rx_keys, "pass word", 0);
    s.frame.cipher_on = true;
    EXPECT_EQ(io_result::done,
              pull_until([] { return test_log().count("rcvd msg NUL VER ciphered block") > 0; }));
    EXPECT_EQ(1, test_log().count("rcvd msg NUL VER ciphered block"));

    // Our side now sends ciphered commands and data headers.
    queue_command(&s, M_NUL, "SYS answer", nullptr);
    s.out.send_empty_block = true;
    ASSERT_TRUE(push_all());
    EXPECT_EQ("SYS answer", next_text(M_NUL));
    peer_block b;
    ASSERT_EQ(peer_status::ok, remote.recv_block(b, 5000));
    EXPECT_FALSE(b.is_cmd);
    EXPECT_EQ("", b.text);
}

TEST_F(FrameTest, FileGoesOutInBlocksAndAwaitsConfirmation)
{
    // Blocks carry at most 128 bytes: 129 needs two, 300 goes as 128 + 128 + 44, an exact 128 gets
    // no empty block behind it, and an empty file still sends one block.
    cfg.oblksize = 128;
    struct {
        int size;
        int blocks;
        int nd;
    } cases[] = {{0, 1, 0}, {128, 1, 0}, {129, 2, 1}, {300, 3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        test_log().start();
        std::string content;
        // 128 is not a multiple of 26, so neighbouring blocks start at different letters and a
        // swapped or repeated block shows.
        for (int i = 0; i < c.size; i++) content.push_back((char)('a' + i % 26));
        FILE* f = std::tmpfile();
        ASSERT_NE(nullptr, f);
        ASSERT_EQ((size_t)c.size, std::fwrite(content.data(), 1, content.size(), f));
        std::rewind(f);
        // The cases share one session. The 129-byte case leaves got_wait set, which would spoil
        // the 300-byte case.
        s.out.awaiting_got.clear();
        s.out.got_wait = false;
        s.hs.opt.we_nd = c.nd == 1;
        s.out.send_file = file_info{};
        s.out.send_file.stream = f;
        s.out.send_file.size = c.size;
        s.out.send_file.wire_name = "file.bin";

        ASSERT_TRUE(push_all());
        std::string got;
        ASSERT_EQ(peer_status::ok, remote.recv_file_data(c.size, got, 5000));
        EXPECT_EQ(content, got);
        EXPECT_EQ(c.blocks, test_log().count_prefix("next block to send: "));
        EXPECT_EQ(nullptr, s.out.send_file.stream);
        EXPECT_TRUE(s.out.send_file.wire_name.empty());
        // The finished file moves to the list that waits for confirmation, keeping its name but
        // not its stream.
        ASSERT_EQ(1, (int)s.out.awaiting_got.size());
        EXPECT_STREQ("file.bin", s.out.awaiting_got[0].wire_name.c_str());
        EXPECT_EQ(nullptr, s.out.awaiting_got[0].stream);
        EXPECT_EQ(c.nd, s.out.got_wait);
        EXPECT_EQ(c.nd, test_log().count("Waiting for M_GOT"));
        // Nothing more goes out once the file is done.
        EXPECT_EQ(io_result::done, push_output(&s, &cfg));
        EXPECT_EQ(0, s.frame.out_pending);
    }
}

TEST_F(FrameTest, ShortFileReadEndsSession)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    std::fputs("short", f);
    std::rewind(f);
    s.out.send_file.stream = f;
    s.out.send_file.size = 10;  // the file shrank after it was announced
    s.out.send_file.local_path = "/out/file.bin";
    // Five bytes are there to read, so the failure comes on the first push, while the block is
    // loaded.
    EXPECT_EQ(io_result::failed, push_output(&s, &cfg));
    EXPECT_EQ(1, test_log().count("error reading /out/file.bin: expected 10, read 5"));
}

} // namespace
