#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "common/digest.hpp"

namespace {

// A digest by the system's CNG provider, with the hash-object calls that work back to
// Windows 7. CNG does not fail on memory it was given; should it anyway, the digest
// stays all zeros, which no image has: the report's MD5 then shows it, and the image
// check reports a mismatch, the safe side for a report that refuses nothing.
template <size_t length>
std::array<uint8_t, length> cngDigest(LPCWSTR algorithmName, std::span<const uint8_t> data) {
    std::array<uint8_t, length> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, algorithmName, nullptr, 0)))
        return digest;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        bool hashed = true;
        for (size_t offset = 0; hashed && offset < data.size();) {
            const ULONG chunk =
                static_cast<ULONG>(std::min<size_t>(data.size() - offset, 1u << 30));
            hashed = BCRYPT_SUCCESS(
                BCryptHashData(hash, const_cast<PUCHAR>(data.data() + offset), chunk, 0));
            offset += chunk;
        }
        if (!hashed || !BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(),
                                                        static_cast<ULONG>(digest.size()), 0)))
            digest.fill(0);
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}

}  // namespace

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    return cngDigest<16>(BCRYPT_MD5_ALGORITHM, data);
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    return cngDigest<32>(BCRYPT_SHA256_ALGORITHM, data);
}
