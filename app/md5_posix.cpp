// OpenSSL's libcrypto, through its direct MD5 routine. The EVP interface would load
// and start a provider first, about 2 MiB of resident memory for one digest per image;
// the direct routine is the same code without that. It is marked deprecated since
// OpenSSL 3.0 (still shipped), hence the API level below.
#define OPENSSL_API_COMPAT 10101
#include <openssl/md5.h>

#include "app/md5.hpp"

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> digest{};
    MD5(data.data(), data.size(), digest.data());
    return digest;
}
