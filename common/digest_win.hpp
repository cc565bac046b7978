#pragma once

#include <windows.h>

#include <cstdint>
#include <span>

// A digest by the system's CNG provider (BCRYPT_MD5_ALGORITHM, BCRYPT_SHA256_ALGORITHM),
// with the hash-object calls that work back to Windows 7. False when CNG failed;
// `digest` (the algorithm's length) is then left all zeros.
bool cngDigest(LPCWSTR algorithm, std::span<const uint8_t> data, std::span<uint8_t> digest);
