// Known answers and edge cases of the session's crypto primitives: MD5,
// HMAC-MD5, the CRAM-MD5 challenge and digest, and the PKWARE cipher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/cram.h"
#include "protocol/crypt.h"
#include "protocol/md5.h"

using namespace std::string_literals;

namespace {

// Compares the session's digests and cipher with published or externally produced answers, then
// checks properties that fixed answers cannot show: feeding data in pieces, refusing missing
// input, and keeping both ends' keys in step. The CRAM tests build on the HMAC, which builds on
// MD5, so a fault low down shows in several suites. Cipher keys are three words that advance with
// the data, so the order and number of bytes passed through a key set decide what comes next. hex
// and unhex turn binary data into readable text and back.
std::string hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string unhex(const char* h)
{
    std::string s;
    // Digits are taken in pairs, so an odd last digit would be dropped; the test keeps lengths
    // exact by checking the size of the result.
    for (; h[0] && h[1]; h += 2)
        s += char(std::stoi(std::string(h, 2), nullptr, 16));
    return s;
}

// The pointer is borrowed from the string and is good only while that string lives unchanged.
const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(Md5, Rfc1321Suite)
{
    const struct { const char* text; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        unsigned char d[16];
        md5(c.text, strlen(c.text), d);
        EXPECT_EQ(hex(d, 16), c.digest) << '"' << c.text << '"';

        // The same text fed in uneven pieces must give the same digest.
        md5_ctx ctx;
        md5_init(&ctx);
        // The piece sizes run 1, 3, 7, 15, 31 and so on, with the offset advanced by the old step
        // before the step grows. For the 80-character text the last piece starts at 57 and is
        // clipped to 23 bytes, so it crosses the 64-byte block boundary. The empty text gets no
        // update call at all, just init and final.
        for (size_t i = 0, step = 1; i < strlen(c.text); i += step, step = step * 2 + 1)
            md5_update(&ctx, c.text + i, std::min(step, strlen(c.text) - i));
        md5_final(&ctx, d);
        EXPECT_EQ(hex(d, 16), c.digest) << "pieces of \"" << c.text << '"';
    }
}

TEST(HmacMd5, Rfc2104AndLongKey)
{
    const struct { std::string key, text; const char* digest; } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        // A key longer than the block is hashed first (RFC 2202, case 6).
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto& c : cases) {
        unsigned char d[16];
        // Sizes come from the strings, not from a terminator, because keys and texts here are raw
        // bytes.
        hmac_md5(u(c.text), c.text.size(), u(c.key), c.key.size(), d);
        EXPECT_EQ(hex(d, 16), c.digest) << c.text;
    }
}

TEST(Cram, Rfc2195Example)
{
    const char* text = "<1896.697170952@postoffice.reston.mci.net>";
    challenge ch{};
    ch.len = static_cast<uint8_t>(strlen(text));
    memcpy(ch.bytes, text, ch.len);
    // The answer is text with a terminator: "CRAM-MD5-" takes 9 characters and the 16 digest bytes
    // 32 more, so 41 plus one.
    char out[CRAM_DIGEST_LEN + 1];
    ASSERT_EQ(cram_digest("tanstaaftanstaaf", &ch, out), 1);
    EXPECT_STREQ(out, "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890");
    EXPECT_EQ(strlen(out), CRAM_DIGEST_LEN);
}

TEST(Cram, DigestNeedsPasswordAndChallenge)
{
    // A zeroed challenge has length 0 and is still a valid one, so the refusals below come from
    // the password or the null challenge, not from the missing bytes.
    challenge ch{};
    char out[CRAM_DIGEST_LEN + 1];
    EXPECT_EQ(cram_digest(nullptr, &ch, out), 0);
    EXPECT_EQ(cram_digest("pw", nullptr, out), 0);
    // Keyed with nothing, a digest is one anybody can compute.
    EXPECT_EQ(cram_digest("", &ch, out), 0);
}

TEST(Cram, MatchesOnlyTheExactDigestInAnyCase)
{
    const char* text = "<1896.697170952@postoffice.reston.mci.net>";
    challenge ch{};
    ch.len = static_cast<uint8_t>(strlen(text));
    memcpy(ch.bytes, text, ch.len);
    const char* good = "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3890";
    EXPECT_EQ(cram_matches("tanstaaftanstaaf", &ch, good), 1);
    EXPECT_EQ(cram_matches("tanstaaftanstaaf", &ch, "cram-md5-B913A602C7EDA7A495B4E6E7334D3890"),
              1);
    // The wrong answers differ from the good one in a single respect where possible: one digit
    // short, one too many, a character that is not hex, a changed last digit, another method name.
    // The rest stop before any digest.
    for (const char* bad :
         {"CRAM-MD5-b913a602c7eda7a495b4e6e7334d389", "CRAM-MD5-b913a602c7eda7a495b4e6e7334d38900",
          "CRAM-MD5-b913a602c7eda7a495b4e6e7334d389g", "CRAM-MD5-b913a602c7eda7a495b4e6e7334d3891",
          "CRAM-MD6-b913a602c7eda7a495b4e6e7334d3890", "CRAM-MD5-", "", "CRAM-"}) {
        EXPECT_EQ(cram_matches("tanstaaftanstaaf", &ch, bad), 0) << bad;
    }
    EXPECT_EQ(cram_matches("other", &ch, good), 0);
    EXPECT_EQ(cram_matches("", &ch, good), 0);
    EXPECT_EQ(cram_matches(nullptr, &ch, good), 0);
    EXPECT_EQ(cram_matches("tanstaaftanstaaf", nullptr, good), 0);
}

TEST(Cram, ParseChallenge)
{
    // 129 digits are one more than the 128 that fill 64 bytes, so this row tests the cap together
    // with an odd leftover digit.
    std::string d129(129, '7');
    const struct { std::string text; int found; std::string bytes; } cases[] = {
        {"CRAM-MD5-0a1B2c", 1, "\x0a\x1b\x2c"},
        {"CRAM-MD5-ABCDEF0", 1, "\xab\xcd\xef"},          // odd last digit ignored
        {"CRAM-MD5-", 1, ""},                              // empty challenge
        {"CRAM-MD5-12zz34", 1, "\x12"},                    // stops at a non-digit
        {"CRAM-MD5-" + d129, 1, std::string(64, '\x77')}, // digits past 128 ignored
        {"xCRAM-SHA1-MD5-ff", 1, "\xff"},                 // MD5 anywhere after CRAM
        {"CRAM-MD5", 0, ""},
        {"MD5-CRAM-00", 0, ""},
        {"NDA CRYPT", 0, ""},
    };
    for (const auto& c : cases) {
        // The struct is left for the parser to fill. Rows that find no challenge also expect zero
        // bytes, so a failed parse must still leave a length of 0.
        challenge ch;
        EXPECT_EQ(parse_challenge(c.text.c_str(), ch), c.found) << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ch.bytes), ch.len), c.bytes) << c.text;
    }
}

TEST(Cram, EmptyChallengeDigestsNoBytes)
{
    challenge ch;
    ASSERT_EQ(parse_challenge("CRAM-MD5-", ch), 1);
    char out[CRAM_DIGEST_LEN + 1];
    ASSERT_EQ(cram_digest("pw", &ch, out), 1);
    unsigned char d[16];
    // The expected digest is computed with a null text of length 0, so the HMAC must accept a null
    // pointer when there is nothing to read.
    hmac_md5(nullptr, 0, reinterpret_cast<const unsigned char*>("pw"), 2, d);
    EXPECT_EQ(std::string(out), "CRAM-MD5-" + hex(d, 16));
}

TEST(Cram, UpperCaseDigitsGiveLowerCaseAnswer)
{
    challenge upper, lower;
    // The two challenges differ in text but parse to the same four bytes, and the digest covers
    // the bytes, so the answers must agree.
    ASSERT_EQ(parse_challenge("CRAM-MD5-DEADBEEF", upper), 1);
    ASSERT_EQ(parse_challenge("CRAM-MD5-deadbeef", lower), 1);
    char a[CRAM_DIGEST_LEN + 1], b[CRAM_DIGEST_LEN + 1];
    cram_digest("secret", &upper, a);
    cram_digest("secret", &lower, b);
    EXPECT_STREQ(a, b);
    // The first 9 characters, "CRAM-MD5-", are upper case by design and are skipped; the check
    // covers the digits after them.
    for (const char* p = a + 9; *p; p++)
        EXPECT_TRUE((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) << a;
}

TEST(Cram, MakeChallengeIsFreshAndRoundTrips)
{
    challenge a, b;
    // Both calls share the number 12345 but differ in the peer text, and an empty text must work
    // as well. The results have to differ.
    ASSERT_EQ(make_challenge(a, "peer.example", 12345), 1);
    ASSERT_EQ(make_challenge(b, "", 12345), 1);
    ASSERT_EQ(a.len, 16);
    ASSERT_EQ(b.len, 16);
    EXPECT_NE(memcmp(a.bytes, b.bytes, 16), 0);

    // The array starts as the prefix alone; the hex digits are written over its terminator at
    // index 9, giving the form the parser reads. 16 bytes make 32 digits.
    char text[9 + CHALLENGE_HEX_SIZE] = "CRAM-MD5-";
    challenge_hex(a, text + 9);
    EXPECT_EQ(strlen(text), 9u + 32u);
    challenge back;
    ASSERT_EQ(parse_challenge(text, back), 1);
    ASSERT_EQ(back.len, 16);
    EXPECT_EQ(memcmp(back.bytes, a.bytes, 16), 0);
}

// Produced once by Info-ZIP's zip 3.0 ("zip -e -P secret -0" of a file
// holding "norvp cipher check\n"): the 12-byte encryption header and the
// stored data. The entry uses a data descriptor, so the header's last plain
// byte is the high byte of the DOS modification time (0x1219).
TEST(Crypt, DecryptsZipEntry)
{
    std::string data = unhex("b60c9b340afb9166fea0530d01041cb98983626cb180ead026d5daa46c49c2");
    // 12 header bytes plus the 19 bytes of the text line.
    ASSERT_EQ(data.size(), 31u);
    uint32_t keys[3];
    init_keys(keys, "secret");
    // Header and text go through in one run, because the keys needed for the text are those left
    // after the 12 header bytes.
    decrypt_bytes(reinterpret_cast<unsigned char*>(data.data()), data.size(), keys);
    EXPECT_EQ(static_cast<unsigned char>(data[11]), 0x12);
    EXPECT_EQ(data.substr(12), "norvp cipher check\n");
}

// The copying form gives the same plain text and leaves the keys where the
// in-place form does, also when the stream is taken in uneven pieces.
TEST(Crypt, DecryptCopyMatchesInPlaceDecryption)
{
    std::string plain(5000, '\0');
    // The multiplier is odd, so any 256 bytes in a row hold every byte value once, and misplaced
    // pieces do not pass for right ones.
    for (size_t i = 0; i < plain.size(); i++) plain[i] = (char)(i * 37 + 11);
    uint32_t tx[3];
    init_keys(tx, "-pw");
    std::string wire = plain;
    // After this call tx holds the sender's keys at the end of the stream; the loop uses it as the
    // reference for both receivers.
    encrypt_bytes(reinterpret_cast<unsigned char*>(wire.data()), wire.size(), tx);

    // The sizes cover single bytes, small odd pieces, a large piece with a remainder (4096 leaves
    // 904) and the whole stream at once.
    for (size_t piece : {1u, 2u, 7u, 4096u, 5000u}) {
        uint32_t in_place[3], copying[3];
        init_keys(in_place, "-pw");
        init_keys(copying, "-pw");
        // The filler in b makes bytes that decrypt_copy leaves unwritten show up in the
        // comparison.
        std::string a = wire, b(wire.size(), 'x');
        for (size_t at = 0; at < wire.size(); at += piece) {
            size_t n = std::min(piece, wire.size() - at);
            decrypt_bytes(reinterpret_cast<unsigned char*>(a.data()) + at, n, in_place);
            decrypt_copy(reinterpret_cast<unsigned char*>(b.data()) + at,
                         reinterpret_cast<const unsigned char*>(wire.data()) + at, n, copying);
        }
        EXPECT_EQ(a, plain) << "pieces of " << piece;
        EXPECT_EQ(b, plain) << "pieces of " << piece;
        EXPECT_EQ(memcmp(in_place, copying, sizeof in_place), 0) << "pieces of " << piece;
        // Matching the sender's keys proves that the next block would decrypt too, which equal
        // plain text alone would not.
        EXPECT_EQ(memcmp(in_place, tx, sizeof tx), 0) << "pieces of " << piece;
    }
}

TEST(Crypt, RoundTripAndKeyStateDependence)
{
    // The s suffix keeps the length in the literal; without it the string would end at the zero
    // byte, after two characters. The size check below guards this.
    const std::string plain = "\x80\x05\x00 FILE test.pkt 100 0 0"s;
    ASSERT_EQ(plain.size(), 25u);
    uint32_t tx[3], rx[3];
    init_keys(tx, "-pw");
    init_keys(rx, "-pw");
    std::string wire = plain;
    encrypt_bytes(reinterpret_cast<unsigned char*>(wire.data()), wire.size(), tx);
    EXPECT_NE(wire, plain);
    std::string back = wire;
    decrypt_bytes(reinterpret_cast<unsigned char*>(back.data()), back.size(), rx);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(memcmp(tx, rx, sizeof tx), 0);

    // A second block encrypted with the advanced keys differs from the first
    // block's cipher text, and a receiver that missed one byte is lost for good.
    std::string again = plain;
    encrypt_bytes(reinterpret_cast<unsigned char*>(again.data()), again.size(), tx);
    // Same plain text, but tx has already moved on by 25 bytes.
    EXPECT_NE(again, wire);
    uint32_t lost[3];
    init_keys(lost, "-pw");
    // Cutting the first cipher byte puts the receiver one step behind. The second block follows,
    // to show that the receiver does not recover by then.
    std::string dropped = wire.substr(1) + again;
    decrypt_bytes(reinterpret_cast<unsigned char*>(dropped.data()), dropped.size(), lost);
    EXPECT_EQ(dropped.find(plain), std::string::npos);

    // Keys driven by the plain text: the same key stream position after
    // different plain bytes gives different keys.
    uint32_t k1[3], k2[3];
    init_keys(k1, "pw");
    init_keys(k2, "pw");
    unsigned char x = 'a', y = 'b';
    // The updates take in the plain byte, so from equal starting keys 'a' and 'b' lead to
    // different states.
    encrypt_bytes(&x, 1, k1);
    encrypt_bytes(&y, 1, k2);
    EXPECT_NE(memcmp(k1, k2, sizeof k1), 0);
}

TEST(Crypt, SessionKeysPairUp)
{
    uint32_t call_tx[3], call_rx[3], ans_tx[3], ans_rx[3];
    // The last argument picks the role: 1 for the calling side, 0 for the answering side. What one
    // side sends with, the other receives with, and the two directions differ.
    setup_crypt_keys(call_tx, call_rx, "pw", 1);
    setup_crypt_keys(ans_tx, ans_rx, "pw", 0);
    EXPECT_EQ(memcmp(call_tx, ans_rx, sizeof call_tx), 0);
    EXPECT_EQ(memcmp(call_rx, ans_tx, sizeof call_rx), 0);
    EXPECT_NE(memcmp(call_tx, call_rx, sizeof call_tx), 0);

    uint32_t k[3];
    // The caller sends with keys from the bare password and receives with keys from the password
    // with "-" in front. Both programs must follow this split or neither can read the other.
    init_keys(k, "pw");
    EXPECT_EQ(memcmp(k, call_tx, sizeof k), 0);
    init_keys(k, "-pw");
    EXPECT_EQ(memcmp(k, call_rx, sizeof k), 0);
}

} // namespace
