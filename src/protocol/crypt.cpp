// The traditional PKWARE stream cipher of the ZIP format and the per-side
// key set-up of session encryption.
#include "protocol/crypt.h"

#include <array>

namespace {

// CRC-32 of the reflected polynomial 0xEDB88320, as the cipher's key update uses it.
constexpr std::array<uint32_t, 256> make_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

uint32_t crc32_byte(uint32_t crc, unsigned char b)
{
    return crc_table[(crc ^ b) & 0xff] ^ (crc >> 8);
}

// The keys are worked on in locals: the buffer is bytes, which may alias
// them, so updating them in place would reload them after every store.
struct key_state {
    uint32_t k0, k1, k2;
    explicit key_state(const uint32_t* keys) : k0(keys[0]), k1(keys[1]), k2(keys[2]) {}
    void store(uint32_t* keys) const { keys[0] = k0; keys[1] = k1; keys[2] = k2; }
    unsigned char stream() const
    {
        uint32_t t = (k2 | 2) & 0xffff;
        return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
    }
    void update(unsigned char plain)
    {
        k0 = crc32_byte(k0, plain);
        k1 = (k1 + (k0 & 0xff)) * 134775813u + 1;
        k2 = crc32_byte(k2, static_cast<unsigned char>(k1 >> 24));
    }
};
} // namespace

void update_keys(uint32_t* keys, unsigned char byte)
{
    key_state k(keys);
    k.update(byte);
    k.store(keys);
}

void init_keys(uint32_t* keys, const char* text)
{
    keys[0] = 0x12345678;
    keys[1] = 0x23456789;
    keys[2] = 0x34567890;
    for (const char* p = text; p && *p; p++)
        update_keys(keys, static_cast<unsigned char>(*p));
}

void encrypt_bytes(unsigned char* buf, size_t n, uint32_t* keys)
{
    key_state k(keys);
    for (size_t i = 0; i < n; i++) {
        unsigned char plain = buf[i];
        buf[i] = plain ^ k.stream();
        k.update(plain);
    }
    k.store(keys);
}

void decrypt_bytes(unsigned char* buf, size_t n, uint32_t* keys)
{
    key_state k(keys);
    for (size_t i = 0; i < n; i++) {
        unsigned char plain = buf[i] ^ k.stream();
        buf[i] = plain;
        k.update(plain);
    }
    k.store(keys);
}

void decrypt_copy(unsigned char* dst, const unsigned char* src, size_t n, uint32_t* keys)
{
    key_state k(keys);
    for (size_t i = 0; i < n; i++) {
        unsigned char plain = src[i] ^ k.stream();
        dst[i] = plain;
        k.update(plain);
    }
    k.store(keys);
}

void setup_crypt_keys(uint32_t* tx_keys, uint32_t* rx_keys, const char* password,
                      int calling_side)
{
    uint32_t* plain = calling_side ? tx_keys : rx_keys;
    uint32_t* dashed = calling_side ? rx_keys : tx_keys;
    init_keys(plain, password);
    init_keys(dashed, "-");
    for (const char* p = password; p && *p; p++)
        update_keys(dashed, static_cast<unsigned char>(*p));
}
