// Speed of the session cipher alone: encrypts and decrypts a buffer in
// place, in blocks of the size a session sends, and prints MB/s.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/sys.h"
#include "protocol/crypt.h"

int main(int argc, char** argv)
{
    const size_t total_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
    const size_t block = 32767;
    std::vector<unsigned char> buf(block);
    for (size_t i = 0; i < block; i++) buf[i] = (unsigned char)(i * 131 + 7);

    uint32_t keys[3];
    init_keys(keys, "benchmark password");
    const size_t blocks = total_mb * 1024 * 1024 / block;
    uint64_t t0 = os_monotonic_ms();
    for (size_t i = 0; i < blocks; i++) encrypt_bytes(buf.data(), block, keys);
    uint64_t t1 = os_monotonic_ms();
    init_keys(keys, "benchmark password");
    for (size_t i = 0; i < blocks; i++) decrypt_bytes(buf.data(), block, keys);
    uint64_t t2 = os_monotonic_ms();

    double mb = (double)(blocks * block) / 1e6;
    std::printf("encrypt %.1f MB/s\ndecrypt %.1f MB/s\n", mb / ((t1 - t0 + 1) / 1000.0),
                mb / ((t2 - t1 + 1) / 1000.0));
    return buf[0] == 0x42 ? 1 : 0; // keeps the work observable
}
