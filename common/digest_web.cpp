// libmd, compiled for WebAssembly from Debian's source package (cmake/libmd-web.cmake).
#include <md5.h>
#include <sha2.h>

#include "common/digest.hpp"

std::array<uint8_t, 16> md5(std::span<const uint8_t> data) {
    std::array<uint8_t, 16> digest{};
    // Init, Update and Final must run in this order; Final adds the padding and writes 16 bytes,
    // the size of the array.
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, data.data(), data.size());
    MD5Final(digest.data(), &context);
    return digest;
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> digest{};
    // libmd uses one context type for several SHA-2 lengths, so all three calls must be the SHA256
    // ones.
    SHA2_CTX context;
    SHA256Init(&context);
    SHA256Update(&context, data.data(), data.size());
    SHA256Final(digest.data(), &context);
    return digest;
}
