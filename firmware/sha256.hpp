#pragma once

#include <array>
#include <cstdint>
#include <span>

// The SHA-256 digest (FIPS 180-4) of a byte sequence: OpenSSL's libcrypto on Linux, the
// system's CNG on Windows (sha256_posix.cpp, sha256_win.cpp).
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);
