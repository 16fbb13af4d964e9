// SHA-256 of a byte stream, in pieces or of a whole file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class sha256 {
public:
    sha256();
    void update(const void* data, size_t len);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string hex();

private:
    void block(const uint8_t* p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t total_ = 0;
};

// The hex digest of a whole file, or nothing when it cannot be read.
std::optional<std::string> sha256_file(const char* path);
