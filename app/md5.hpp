#pragma once

#include <array>
#include <cstdint>
#include <span>

// The MD5 digest (RFC 1321) of a byte sequence: OpenSSL's libcrypto on Linux, the
// system's CNG on Windows (md5_posix.cpp, md5_win.cpp).
std::array<uint8_t, 16> md5(std::span<const uint8_t> data);
