#include "common/digest_win.hpp"

// bcrypt.h needs the types of windows.h.
#include <bcrypt.h>

#include <algorithm>

bool cngDigest(LPCWSTR algorithmName, std::span<const uint8_t> data, std::span<uint8_t> digest) {
    std::fill(digest.begin(), digest.end(), uint8_t{0});
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, algorithmName, nullptr, 0)))
        return false;
    bool done = false;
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
        done = hashed && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(),
                                                         static_cast<ULONG>(digest.size()), 0));
        if (!done) std::fill(digest.begin(), digest.end(), uint8_t{0});
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return done;
}
