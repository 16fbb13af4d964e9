// MD5 message digest (RFC 1321) and its keyed form HMAC-MD5 (RFC 2104),
// the building blocks of CRAM-MD5 authentication. No other hash lives here.
#pragma once
#include <cstddef>
#include <cstdint>

struct md5_ctx {
    uint32_t state[4];
    uint64_t bytes;          // message length so far
    unsigned char block[64]; // partial input block
};

void md5_init(md5_ctx* ctx);
void md5_update(md5_ctx* ctx, const void* data, size_t len);
void md5_final(md5_ctx* ctx, unsigned char digest[16]);
void md5(const void* data, size_t len, unsigned char digest[16]);

// Keys longer than the 64-byte MD5 block are replaced by their MD5 value.
void hmac_md5(const unsigned char* text, size_t text_len,
              const unsigned char* key, size_t key_len, unsigned char digest[16]);
