// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104). Byte-oriented loads and stores
// keep the code independent of the machine's byte order and alignment.
#include "protocol/md5.h"

#include <cstring>

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321.
const uint8_t shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

const uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
    0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
    0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
    0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
    0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must be 1 to 31, as a shift by 32 is undefined; the shift table stays within 4 to 23.
uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Mixes one full 64-byte block into the running state; md5_update is its only caller and gathers
// partial input until a block is complete.
void transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    // Bytes 01 02 03 04 become 0x04030201. The casts come before the shifts, because a byte
    // promoted to int could be shifted into the sign bit.
    for (int i = 0; i < 16; i++)
        m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of 16 steps, each with its own mixing function and its own order of the message
    // words: the second starts with words 1, 6, 11, the third with 5, 8, 11 and the fourth with 0,
    // 7, 14.
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved before the rotation overwrites it, and c takes b before b gets its
        // new value. Sums wrap at 32 bits, as MD5 requires.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[i] + m[g], shifts[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void md5_init(md5_ctx* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bytes = 0;
}

// Input may come in pieces of any length. After 70 bytes one block is hashed and 6 bytes wait; 60
// more fill the 58 free places, and 2 are left over.
void md5_update(md5_ctx* ctx, const void* data, size_t len)
{
    // Also keeps a null pointer with length 0 away from memcpy.
    if (!len)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Has to be taken before bytes grows, since the fill level of the block is not stored anywhere
    // else.
    size_t used = size_t(ctx->bytes % 64);
    ctx->bytes += len;
    if (used) {
        size_t room = 64 - used;
        if (len < room) {
            memcpy(ctx->block + used, p, len);
            return;
        }
        memcpy(ctx->block + used, p, room);
        transform(ctx->state, ctx->block);
        p += room;
        len -= room;
    }
    // Whole blocks are hashed straight from the caller's memory; by now the context's own block is
    // empty.
    for (; len >= 64; p += 64, len -= 64)
        transform(ctx->state, p);
    if (len)
        memcpy(ctx->block, p, len);
}

void md5_final(md5_ctx* ctx, unsigned char digest[16])
{
    // Taken before the padding, which md5_update counts as well.
    uint64_t bits = ctx->bytes * 8;
    unsigned char pad[72] = {0x80};
    size_t used = size_t(ctx->bytes % 64);
    // Pads to 56 bytes past a block boundary, leaving 8 for the length: 3 used bytes get 53, while
    // 56 used bytes no longer leave room and get 64. That largest case plus the length just fills
    // pad.
    size_t padlen = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; i++)
        pad[padlen + i] = static_cast<unsigned char>(bits >> (8 * i));
    md5_update(ctx, pad, padlen + 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
    memset(ctx, 0, sizeof *ctx); // the context may have held key material
}

void md5(const void* data, size_t len, unsigned char digest[16])
{
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
}

void hmac_md5(const unsigned char* text, size_t text_len,
              const unsigned char* key, size_t key_len, unsigned char digest[16])
{
    unsigned char short_key[16];
    if (key_len > 64) {
        // Only the local pointer is redirected; the caller's key stays unchanged.
        md5(key, key_len, short_key);
        key = short_key;
        key_len = 16;
    }
    unsigned char ipad[64] = {0}, opad[64] = {0};
    if (key_len)
        memcpy(ipad, key, key_len);
    // Copied before the XOR, so both pads start from the same zero-filled key.
    memcpy(opad, ipad, sizeof opad);
    for (int i = 0; i < 64; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }

    md5_ctx ctx;
    unsigned char inner[16];
    md5_init(&ctx);
    md5_update(&ctx, ipad, 64);
    md5_update(&ctx, text, text_len);
    md5_final(&ctx, inner);

    // md5_final has wiped the context, so the outer hash needs a new start.
    md5_init(&ctx);
    md5_update(&ctx, opad, 64);
    md5_update(&ctx, inner, 16);
    md5_final(&ctx, digest);

    memset(ipad, 0, sizeof ipad);
    memset(opad, 0, sizeof opad);
    memset(short_key, 0, sizeof short_key);
}
