// SHA-256 against the standard's test vectors, fed whole and in odd pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "util/sha256.h"

namespace {

// Hashes each text in one update call, then again through fresh objects fed in small pieces, and
// requires equal digests, so buffering between updates cannot change the result. A second test
// hashes a file by path and expects no value once that file is gone.
TEST(Sha256, StandardVectors) {
    struct vec {
        std::string text;
        const char* digest;
    };
    const vec cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // Lengths around the padding boundary.
        {std::string(55, 'x'), nullptr},
        {std::string(56, 'x'), nullptr},
        {std::string(64, 'x'), nullptr},
    };
    for (const vec& c : cases) {
        sha256 whole;
        whole.update(c.text.data(), c.text.size());
        std::string d = whole.hex();
        // Rows without a digest only compare whole against pieces. Padding adds one byte and an
        // eight-byte length, so 55 bytes just fill a 64-byte block while 56 need a second one.
        if (c.digest) {
            EXPECT_EQ(d, c.digest) << c.text.size();
        }
        // The same bytes in pieces of 1, 7 and 63 give the same digest.
        for (size_t piece : {size_t(1), size_t(7), size_t(63)}) {
            // A fresh object is needed per piece size, as each run must start from the initial
            // state. For the empty text the loop never calls update.
            sha256 parts;
            for (size_t i = 0; i < c.text.size(); i += piece)
                parts.update(c.text.data() + i, std::min(piece, c.text.size() - i));
            EXPECT_EQ(parts.hex(), d) << c.text.size() << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, FileAndMissingFile) {
    std::string p = (std::filesystem::temp_directory_path() / "norvd_sha256_test").string();
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("abc", f);
    std::fclose(f);
    // An unreadable file becomes an empty string here and fails the comparison.
    EXPECT_EQ(sha256_file(p.c_str()).value_or(""),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Removing the file cleans up and also makes the same path the missing-file case.
    std::filesystem::remove(p);
    EXPECT_FALSE(sha256_file(p.c_str()).has_value());
}

}  // namespace
