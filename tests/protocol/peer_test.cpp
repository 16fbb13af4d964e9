// The scripted test peer against itself over loopback: a whole handshake
// with CRAM-MD5 and files both ways, in clear and enciphered, plus the raw
// and failure paths that end-to-end tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "support/norvp_peer.h"

using namespace norvp_test;

namespace {

// Limit for the calls that expect traffic. The timeout check passes a short 50 instead, so it does
// not sit through this whole wait.
constexpr int WAIT = 5000;

struct pair_of_peers {
    peer caller, answerer;
    bool connect()
    {
        // Order matters: the caller needs the port that listen() sets up, and && stops at the
        // first step that fails. Everything runs on one thread, so connect() has to finish before
        // accept() is called.
        return answerer.listen() && caller.connect(answerer.port()) && answerer.accept(WAIT);
    }
};

std::string pattern(size_t n)
{
    // Byte values run 3, 10, 17 and so on, wrapping at 256. As 7 is odd, 256 bytes in a row hold
    // each value once, so zero and high-bit bytes are covered too.
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char(i * 7 + 3);
    return s;
}

// Reads an announced file and confirms it with M_GOT.
void receive_announced(peer& p, const std::string& name, const std::string& content)
{
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line.
    peer_block b;
    ASSERT_EQ(p.expect_command(M_FILE, b, WAIT), peer_status::ok);
    auto w = peer::words(b.text);
    // Guards the indexing below: the words are name, size, time and a fourth that must be 0 here.
    ASSERT_EQ(w.size(), 4u) << b.text;
    EXPECT_EQ(w[0], name);
    // Fatal because the size decides how many bytes are read next; a wrong one would eat into
    // later blocks or run into the timeout.
    ASSERT_EQ(w[1], std::to_string(content.size()));
    EXPECT_EQ(w[3], "0");
    std::string got;
    ASSERT_EQ(p.recv_file_data(std::stoll(w[1]), got, WAIT), peer_status::ok);
    EXPECT_EQ(got, content);
    // Echoes the first three words and drops the fourth, so "big.bin 10000 1234567890 0" is
    // confirmed as "big.bin 10000 1234567890".
    ASSERT_TRUE(p.send_command(M_GOT, w[0] + " " + w[1] + " " + w[2]));
}

// The parameter tells whether the session switches to the cipher after M_OK.
class PeerSession : public ::testing::TestWithParam<bool> {};

TEST_P(PeerSession, HandshakeAndFilesBothWays)
{
    const bool crypt = GetParam();
    const std::string pw = "Secret-Pw";
    pair_of_peers s;
    ASSERT_TRUE(s.connect());

    // The challenge has to reach the caller with the greeting, since cram_answer() fails without
    // one.
    ASSERT_TRUE(s.answerer.offer_challenge());
    ASSERT_TRUE(s.answerer.send_greeting(" 2:5020/1@fidonet"));
    ASSERT_TRUE(s.caller.send_greeting(" 2:5020/2@fidonet", crypt ? "NDA CRYPT" : "NDA"));

    ASSERT_EQ(s.caller.collect_greeting(WAIT), peer_status::ok);
    EXPECT_EQ(s.caller.remote_adr, " 2:5020/1@fidonet");
    ASSERT_NE(s.caller.find_nul("SYS "), nullptr);
    std::string answer;
    ASSERT_TRUE(s.caller.cram_answer(pw, answer));
    ASSERT_TRUE(s.caller.send_command(M_PWD, answer));

    peer_block b;
    ASSERT_EQ(s.answerer.collect_greeting(WAIT), peer_status::ok);
    ASSERT_EQ(s.answerer.expect_command(M_PWD, b, WAIT), peer_status::ok);
    EXPECT_TRUE(s.answerer.check_cram(b.text, pw));
    // The same answer must fail against another password, which shows that the check really
    // depends on it.
    EXPECT_FALSE(s.answerer.check_cram(b.text, pw + "x"));
    EXPECT_EQ(s.answerer.remote_option("CRYPT"), crypt);
    EXPECT_TRUE(s.answerer.remote_option("NDA"));

    // The answer's OPT and M_OK go in clear; the answerer's cipher starts
    // right after them and its first file follows in the same burst, so the
    // caller's reader must not decipher ahead of M_OK.
    ASSERT_TRUE(s.answerer.send_command(M_NUL, crypt ? "OPT CRYPT" : "OPT"));
    ASSERT_TRUE(s.answerer.send_command(M_OK, "secure"));
    if (crypt)
        s.answerer.start_cipher(pw, false);
    const std::string empty_and_small[] = {"", "x"};
    ASSERT_TRUE(s.answerer.send_file("empty.txt", empty_and_small[0], 1000));
    ASSERT_TRUE(s.answerer.send_file("one.txt", empty_and_small[1], 1001));

    // Also takes in the M_NUL line sent ahead of M_OK, so the OPT words are known by the time
    // CRYPT is checked below.
    ASSERT_EQ(s.caller.expect_command(M_OK, b, WAIT), peer_status::ok);
    EXPECT_EQ(b.text, "secure");
    EXPECT_EQ(s.caller.remote_option("CRYPT"), crypt);
    if (crypt)
        s.caller.start_cipher(pw, true);

    const std::string big = pattern(10000);
    ASSERT_TRUE(s.caller.send_file("big.bin", big, 1234567890, 0, 4096));
    ASSERT_TRUE(s.caller.send_command(M_EOB, ""));

    receive_announced(s.caller, "empty.txt", "");
    receive_announced(s.caller, "one.txt", "x");
    receive_announced(s.answerer, "big.bin", big);
    // The caller sent M_EOB before it read any file, so its two M_GOT replies come after M_EOB on
    // the wire.
    ASSERT_EQ(s.answerer.expect_command(M_EOB, b, WAIT), peer_status::ok);
    EXPECT_EQ(b.text, "");

    ASSERT_EQ(s.answerer.expect_command(M_GOT, b, WAIT), peer_status::ok);
    EXPECT_EQ(b.text, "empty.txt 0 1000");
    ASSERT_EQ(s.answerer.expect_command(M_GOT, b, WAIT), peer_status::ok);
    EXPECT_EQ(b.text, "one.txt 1 1001");
    ASSERT_EQ(s.caller.expect_command(M_GOT, b, WAIT), peer_status::ok);
    EXPECT_EQ(b.text, "big.bin 10000 1234567890");

    s.caller.close();
    EXPECT_EQ(s.answerer.wait_closed(WAIT), peer_status::closed);
}

INSTANTIATE_TEST_SUITE_P(ClearAndCiphered, PeerSession, ::testing::Bool());

TEST(Peer, CommandsDuringDataAreHeldInOrder)
{
    pair_of_peers s;
    ASSERT_TRUE(s.connect());
    // Announces 4 bytes that arrive as "ab" and "cd" with two commands between them. Reading the
    // data must join the halves and keep the commands for later recv_block() calls, oldest first.
    ASSERT_TRUE(s.caller.send_command(M_FILE, "a 4 0 0"));
    ASSERT_TRUE(s.caller.send_data("ab"));
    ASSERT_TRUE(s.caller.send_command(M_GET, "z 1 0 0"));
    ASSERT_TRUE(s.caller.send_command(M_SKIP, "y 1 0"));
    ASSERT_TRUE(s.caller.send_data("cd"));

    peer_block b;
    ASSERT_EQ(s.answerer.expect_command(M_FILE, b, WAIT), peer_status::ok);
    std::string got;
    ASSERT_EQ(s.answerer.recv_file_data(4, got, WAIT), peer_status::ok);
    EXPECT_EQ(got, "abcd");
    ASSERT_EQ(s.answerer.recv_block(b, WAIT), peer_status::ok);
    EXPECT_EQ(b.type, M_GET);
    ASSERT_EQ(s.answerer.recv_block(b, WAIT), peer_status::ok);
    EXPECT_EQ(b.type, M_SKIP);
}

TEST(Peer, UnexpectedTimeoutAndRawFrames)
{
    pair_of_peers s;
    ASSERT_TRUE(s.connect());
    peer_block b;
    // Must run before the caller sends anything. The steps below also show that the connection
    // survives a timeout.
    EXPECT_EQ(s.answerer.expect_command(M_OK, b, 50), peer_status::timeout);

    ASSERT_TRUE(s.caller.send_command(M_NUL, "SYS x"));
    ASSERT_TRUE(s.caller.send_command(M_ERR, "Bad password"));
    // M_NUL is stored in nul_lines and skipped; the first other command ends the wait, and b holds
    // it.
    ASSERT_EQ(s.answerer.expect_command(M_OK, b, WAIT), peer_status::unexpected);
    EXPECT_TRUE(b.is_cmd);
    EXPECT_EQ(b.type, M_ERR);
    EXPECT_EQ(b.text, "Bad password");
    ASSERT_EQ(s.answerer.nul_lines.size(), 1u);
    EXPECT_EQ(s.answerer.nul_lines[0], "SYS x");

    // An empty command, an empty data block, a type above the table, then a
    // block cut short by the close.
    ASSERT_TRUE(s.caller.send_raw(std::string("\x80\x00\x00\x00\x80\x01\xff", 7)));
    // The header announces 10 bytes but 3 follow. The literal is split because "\x0a" would
    // otherwise take in "abc" as further hex digits.
    ASSERT_TRUE(s.caller.send_raw(std::string("\x00\x0a" "abc", 5)));
    s.caller.close();
    ASSERT_EQ(s.answerer.recv_block(b, WAIT), peer_status::ok);
    EXPECT_TRUE(b.is_cmd);
    // With no payload there is no type byte to read, and -1 marks that.
    EXPECT_EQ(b.type, -1);
    ASSERT_EQ(s.answerer.recv_block(b, WAIT), peer_status::ok);
    EXPECT_FALSE(b.is_cmd);
    EXPECT_EQ(b.text, "");
    ASSERT_EQ(s.answerer.recv_block(b, WAIT), peer_status::ok);
    EXPECT_EQ(b.type, 0xff);
    EXPECT_EQ(s.answerer.recv_block(b, WAIT), peer_status::closed);
}

TEST(Peer, PlainReaderCannotReadCipheredTraffic)
{
    pair_of_peers s;
    ASSERT_TRUE(s.connect());
    s.caller.start_cipher("pw", true);
    ASSERT_TRUE(s.caller.send_command(M_FILE, "secret.txt 5 0 0"));
    // Deciphered as plain, the header may announce more bytes than were sent; closing ends such a
    // read without the full wait.
    s.caller.close();
    peer_block b;
    peer_status st = s.answerer.recv_block(b, WAIT);
    // The garbled bytes may give an error or some odd block, so the test only rules out the
    // original command coming through intact.
    EXPECT_FALSE(st == peer_status::ok && b.is_cmd && b.type == M_FILE &&
                 b.text == "secret.txt 5 0 0");
}

TEST(Peer, CramAnswerNeedsOffer)
{
    peer p;
    std::string answer;
    EXPECT_FALSE(p.cram_answer("pw", answer));
    // Filled by hand in place of a received greeting. The offer is neither in the first line nor
    // the first option, so both have to be searched.
    p.nul_lines = {"SYS x", "OPT NDA CRAM-MD5-00ff"};
    ASSERT_TRUE(p.cram_answer("pw", answer));
    EXPECT_EQ(answer.substr(0, 9), "CRAM-MD5-");
    EXPECT_EQ(answer.size(), CRAM_DIGEST_LEN);
    EXPECT_FALSE(p.check_cram(answer, "pw")); // it offered no challenge itself
}

} // namespace
