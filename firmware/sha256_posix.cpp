// OpenSSL's libcrypto, through its direct SHA-256 routine: the EVP interface would load
// and start a provider first, about 2 MiB of resident memory (see app/md5_posix.cpp).
// The routine is marked deprecated since OpenSSL 3.0 (still shipped), hence the API level.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include "firmware/sha256.hpp"

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    SHA256(data.data(), data.size(), digest.data());
    return digest;
}
