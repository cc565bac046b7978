#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "firmware/sha256.hpp"

// The system's CNG provider, with the hash-object calls that work back to Windows 7.
// Should CNG fail anyway, the digest stays all zeros: the image check then reports a
// mismatch, which is the safe side for a report that refuses nothing.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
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
        std::array<uint8_t, 32> result{};
        if (hashed && BCRYPT_SUCCESS(BCryptFinishHash(hash, result.data(),
                                                      static_cast<ULONG>(result.size()), 0)))
            digest = result;
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}
