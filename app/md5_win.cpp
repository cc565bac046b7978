#include <windows.h>
// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

#include "app/md5.hpp"

// The system's CNG provider. The hash-object calls (rather than the one-shot BCryptHash)
// work back to Windows 7. CNG does not fail on MD5 of memory it was given; should it
// anyway, the digest stays all zeros, which no image has.
std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0)))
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
        std::array<uint8_t, 16> result{};
        if (hashed && BCRYPT_SUCCESS(BCryptFinishHash(hash, result.data(),
                                                      static_cast<ULONG>(result.size()), 0)))
            digest = result;
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return digest;
}
