// CRAM-MD5 authentication: the answering side's challenge, reading a
// challenge from the remote's "OPT" word, and the keyed digest answer.
#pragma once
#include <cstddef>
#include <cstdint>

// A challenge as the session keeps it: a length byte and that many bytes.
// Ours is 16 bytes; a remote's holds at most 64.
struct challenge {
    uint8_t len;
    uint8_t bytes[64];
};

// "CRAM-MD5-" and 32 lower-case hex digits, plus room for the terminator.
constexpr size_t CRAM_DIGEST_LEN = 41;
// Hex text of a challenge: at most 128 digits plus the terminator.
constexpr size_t CHALLENGE_HEX_SIZE = 129;

// A fresh 16-byte challenge: bytes of the system's secure generator keyed
// with the time, thread, pseudo-random and accept seed, then with the peer's
// host name (may be null or empty). 1 ok; 0 when the secure generator
// failed (out is then cleared and must not be offered).
int make_challenge(challenge& out, const char* peer_host, uint32_t accept_random);

// Decodes the challenge of a "CRAM-MD5-<hex>" word. 1 with out filled
// (possibly 0 bytes long), 0 when the text holds no challenge.
int parse_challenge(const char* text, challenge& out);

// Lower-case hex of the challenge bytes into out (CHALLENGE_HEX_SIZE bytes).
void challenge_hex(const challenge& ch, char* out);

// The "CRAM-MD5-..." answer for password and challenge into out (at least
// CRAM_DIGEST_LEN + 1 bytes). 1 ok; 0 when either is missing (null) or
// the password is empty.
int cram_digest(const char* password, const challenge* ch, char* out);

// 1 when answer is exactly the "CRAM-MD5-" answer for password and
// challenge (hex digits and prefix in any case). The digests are compared
// in a time that does not depend on their bytes. An empty or missing
// password or a missing challenge matches nothing.
int cram_matches(const char* password, const challenge* ch, const char* answer);
