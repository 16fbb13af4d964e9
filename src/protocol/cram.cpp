// CRAM-MD5 challenge and answer. The challenge's secrecy rests on the
// system's secure generator; the time/thread/accept seed only keys it, so
// two challenges differ even if the generator were to repeat itself.
#include "protocol/cram.h"

#include <cstring>

#include "platform/sys.h"
#include "platform/thread.h"
#include "protocol/md5.h"
#include "util/misc.h"

namespace {

// Gives 0 to 15 for a hex digit in either case and -1 for anything else, the terminator included,
// so a scan that stops on -1 also stops at the end of the text.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Needs 2 * n + 1 bytes in out; the 64 bytes of the longest challenge take 129.
void put_hex(const uint8_t* bytes, size_t n, char* out)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    out[2 * n] = 0;
}

} // namespace

int make_challenge(challenge& out, const char* peer_host, uint32_t accept_random)
{
    memset(&out, 0, sizeof out);

    // The four copies below fill all 12 bytes (4 + 2 + 2 + 4), so no indeterminate byte enters the
    // digest.
    unsigned char seed[12];
    uint32_t now = static_cast<uint32_t>(os_time());
    uint16_t tid = static_cast<uint16_t>(os_thread_id());
    uint16_t rnd = static_cast<uint16_t>(random_number());
    memcpy(seed, &now, 4);
    memcpy(seed + 4, &tid, 2);
    memcpy(seed + 6, &rnd, 2);
    memcpy(seed + 8, &accept_random, 4);

    unsigned char key[64];
    if (!os_secure_random(key, sizeof key))
        return 0;

    unsigned char digest[16];
    hmac_md5(seed, sizeof seed, key, sizeof key, digest);
    if (peer_host && *peer_host) {
        // The first digest is an input of the second round, which writes its result to digest,
        // hence the copy.
        unsigned char prev[16];
        memcpy(prev, digest, sizeof prev);
        hmac_md5(reinterpret_cast<const unsigned char*>(peer_host), strlen(peer_host),
                 prev, sizeof prev, digest);
    }
    out.len = 16;
    memcpy(out.bytes, digest, 16);
    memset(key, 0, sizeof key);
    return 1;
}

int parse_challenge(const char* text, challenge& out)
{
    memset(&out, 0, sizeof out);
    if (!text)
        return 0;
    // Each search starts behind the previous match, so the words must come in this order, in upper
    // case; other text between them is skipped.
    const char* p = strstr(text, "CRAM");
    if (p)
        p = strstr(p + 4, "MD5");
    if (p)
        p = strchr(p + 3, '-');
    if (!p)
        return 0;
    p++;
    size_t digits = 0;
    // The cap of 128 digits keeps the decoded bytes within the 64 of out.bytes.
    while (digits < 128 && hex_value(p[digits]) >= 0)
        digits++;
    // An odd last digit is dropped: "abc" counts 3 digits and yields the single byte 0xab.
    out.len = static_cast<uint8_t>(digits / 2);
    for (size_t i = 0; i < out.len; i++)
        out.bytes[i] = static_cast<uint8_t>(hex_value(p[2 * i]) << 4 | hex_value(p[2 * i + 1]));
    return 1;
}

void challenge_hex(const challenge& ch, char* out)
{
    put_hex(ch.bytes, ch.len <= 64 ? ch.len : 64, out);
}

namespace {

// The 16 digest bytes; 0 when the password is missing or empty (a digest
// keyed with nothing is one anybody can compute) or the challenge is missing.
int digest_bytes(const char* password, const challenge* ch, unsigned char* out)
{
    if (!password || !*password || !ch)
        return 0;
    hmac_md5(ch->bytes, ch->len <= 64 ? ch->len : 64,
             reinterpret_cast<const unsigned char*>(password), strlen(password), out);
    return 1;
}

} // namespace

int cram_digest(const char* password, const challenge* ch, char* out)
{
    unsigned char digest[16];
    if (!digest_bytes(password, ch, digest))
        return 0;
    // The prefix goes in without its terminator; put_hex ends the text at out[41], the 42nd byte.
    memcpy(out, "CRAM-MD5-", 9);
    put_hex(digest, 16, out + 9);
    return 1;
}

int cram_matches(const char* password, const challenge* ch, const char* answer)
{
    unsigned char want[16];
    if (!answer || !digest_bytes(password, ch, want))
        return 0;
    static const char prefix[] = "CRAM-MD5-";
    // A short answer fails here at its terminator, so nothing behind it is read.
    for (size_t i = 0; i < 9; i++) {
        char c = answer[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i])
            return 0;
    }
    const char* hex = answer + 9;
    // Exactly 32 digits makes every index below valid and rejects trailing text.
    if (strlen(hex) != 32)
        return 0;
    // Collects the differing bits of all 16 bytes; the early return inside depends only on the
    // answer's own characters, not on the wanted digest.
    unsigned diff = 0;
    for (size_t i = 0; i < 16; i++) {
        int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        diff |= static_cast<unsigned>((hi << 4 | lo) ^ want[i]);
    }
    return diff == 0;
}
