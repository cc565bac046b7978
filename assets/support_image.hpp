#pragma once

#include <cstdint>
#include <span>

extern "C" {
extern const uint8_t slibFileData[];
extern const uint64_t slibFileSize;
}

// The support image carried inside the tool: constant data, used in place.
// Empty when the tool was built without one.
inline std::span<const uint8_t> slibFile() {
    return {slibFileData, static_cast<size_t>(slibFileSize)};  // 32 bits in WebAssembly
}
