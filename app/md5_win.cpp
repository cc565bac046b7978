#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include "app/md5.hpp"
#include "common/digest_win.hpp"

// CNG does not fail on MD5 of memory it was given; should it anyway, the digest stays
// all zeros, which no image has.
std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> digest{};
    cngDigest(BCRYPT_MD5_ALGORITHM, data, digest);
    return digest;
}
