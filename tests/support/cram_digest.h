// A CRAM-MD5 answer to a challenge keyed with any text, as a remote (or
// an attacker) computes it.
#pragma once
#include <cstdio>
#include <string>

#include "protocol/cram.h"
#include "protocol/md5.h"

inline std::string cram_answer(const challenge& ch, const std::string& key)
{
    unsigned char d[16];
    hmac_md5(ch.bytes, ch.len, (const unsigned char*)key.data(), key.size(), d);
    std::string out = "CRAM-MD5-";
    char hex[3];
    for (unsigned char b : d) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        out += hex;
    }
    return out;
}
