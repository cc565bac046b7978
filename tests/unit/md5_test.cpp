/*
 * Checks md5 against published test vectors by turning each digest into lowercase hexadecimal
 * text, the form the expected values are written in.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/digest.hpp"

namespace {

std::string md5Hex(std::string_view text) {
    const auto digest = md5({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    std::string hex;
    for (const uint8_t byte : digest) {
        static constexpr char digits[] = "0123456789abcdef";
        // The high half comes first: byte 0xd4 gives 'd' from 13, then '4'.
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("a"), "0cc175b9c0f1b6a831c399e269772661");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ(md5Hex("abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
    // 62 bytes leave no room in a 64-byte block for the padding byte and the eight-byte length, so
    // a second block is hashed.
    EXPECT_EQ(md5Hex("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              "d174ab98d277d9f5a5611c2c9f419d9f");
    EXPECT_EQ(md5Hex("1234567890123456789012345678901234567890123456789012345678901234567890123456"
                     "7890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
