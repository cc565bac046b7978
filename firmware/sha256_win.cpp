#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include "common/digest_win.hpp"
#include "firmware/sha256.hpp"

// Should CNG fail, the digest stays all zeros: the image check then reports a mismatch,
// which is the safe side for a report that refuses nothing.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    cngDigest(BCRYPT_SHA256_ALGORITHM, data, digest);
    return digest;
}
