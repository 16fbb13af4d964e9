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

unsigned char stream_byte(const uint32_t* keys)
{
    uint32_t t = (keys[2] | 2) & 0xffff;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

} // namespace

void update_keys(uint32_t* keys, unsigned char byte)
{
    keys[0] = crc32_byte(keys[0], byte);
    keys[1] = (keys[1] + (keys[0] & 0xff)) * 134775813u + 1;
    keys[2] = crc32_byte(keys[2], static_cast<unsigned char>(keys[1] >> 24));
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
    for (size_t i = 0; i < n; i++) {
        unsigned char k = stream_byte(keys);
        update_keys(keys, buf[i]);
        buf[i] ^= k;
    }
}

void decrypt_bytes(unsigned char* buf, size_t n, uint32_t* keys)
{
    for (size_t i = 0; i < n; i++) {
        buf[i] ^= stream_byte(keys);
        update_keys(keys, buf[i]);
    }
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
