#pragma once

#include <array>
#include <cstdint>
#include <span>

// Digests of a byte sequence, from a library on every system: OpenSSL's libcrypto on
// Linux (digest_posix.cpp), the system's CNG on Windows (digest_win.cpp), libmd built
// for WebAssembly in the browser (digest_web.cpp).

// MD5 (RFC 1321): the report's fingerprint of every image sent.
std::array<uint8_t, 16> md5(std::span<const uint8_t> data);

// SHA-256 (FIPS 180-4): the hash an application image may carry of itself.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
