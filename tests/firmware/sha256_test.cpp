/*
 * Hashes messages with published SHA-256 results through sha256 and compares the digests as
 * lower-case hex text.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/digest.hpp"

namespace {

std::string sha256Hex(std::string_view text) {
    const auto digest = sha256({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    std::string hex;
    for (const uint8_t byte : digest) {
        static constexpr char digits[] = "0123456789abcdef";
        // The high half goes first, so the byte 0xBA becomes "ba".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The examples of FIPS 180-4 (NIST's example computations) and the empty message.
TEST(Sha256, NistVectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes leave too little of a 64-byte block for the padding and length, which forces
    // a second block.
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // A million bytes are exactly 15625 blocks, so the padding fills one of its own.
    EXPECT_EQ(sha256Hex(std::string(1'000'000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
