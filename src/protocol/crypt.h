// Traffic encryption of a session: the traditional PKWARE stream cipher
// (three 32-bit keys driven by CRC-32) and the key set-up of each side.
#pragma once
#include <cstddef>
#include <cstdint>

// Keys are the cipher's three 32-bit words, held by the caller as uint32_t[3].
void init_keys(uint32_t* keys, const char* text);
void update_keys(uint32_t* keys, unsigned char byte);
// In place. The keys advance with the plain text, so both directions of a
// stream must see exactly the same bytes in the same order.
void encrypt_bytes(unsigned char* buf, size_t n, uint32_t* keys);
void decrypt_bytes(unsigned char* buf, size_t n, uint32_t* keys);
// Decrypts n bytes of src into dst (which must not overlap it) in the same
// pass that copies them.
void decrypt_copy(unsigned char* dst, const unsigned char* src, size_t n, uint32_t* keys);

// Keys of both directions for a session whose encryption starts now: the
// calling side transmits with keys of the password and receives with keys
// of "-" followed by the password; the answering side the other way round.
void setup_crypt_keys(uint32_t* tx_keys, uint32_t* rx_keys, const char* password,
                      int calling_side);
