// OpenSSL's libcrypto, through its direct MD5 and low-level SHA-256 routines. The EVP
// interface (which one-shot SHA256() also goes through in OpenSSL 3) would link in the
// providers, 4 MiB more program, and start one, about 2 MiB of resident memory for one
// digest per image; the direct routines are the same hashing code without that. They
// are marked deprecated since OpenSSL 3.0 (still shipped), hence the API level.
#define OPENSSL_API_COMPAT 10101
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "common/digest.hpp"

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> digest{};
    MD5(data.data(), data.size(), digest.data());
    return digest;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
    return digest;
}
