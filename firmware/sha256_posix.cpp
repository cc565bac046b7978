// OpenSSL's libcrypto, through its low-level SHA-256 routines. The one-shot SHA256()
// goes through the EVP interface in OpenSSL 3, which links in the providers (4 MiB more
// program) and starts one (about 2 MiB of resident memory, see app/md5_posix.cpp); the
// low-level routines are the same hashing code without that. They are marked
// deprecated since OpenSSL 3.0 (still shipped), hence the API level.
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>

#include "firmware/sha256.hpp"

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
    return digest;
}
