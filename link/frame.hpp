#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The frame every message to the device travels in:
//   5A 5A 01 <command> <payload length, 4 bytes BE> <payload> <CRC-16, low byte first>
// Control frames (set, wipe, activate) are always 24 bytes on the wire, zero-filled
// after the CRC; a data frame is its chunk plus 18 bytes, with no fill.

inline constexpr size_t controlFrameSize = 24;
inline constexpr size_t dataFrameOverhead = 18;

enum class FrameCommand : uint8_t { data = 0x02, set = 0x03, activate = 0x05, wipe = 0x06 };

using ControlFrame = std::array<uint8_t, controlFrameSize>;

// The file identifier travels as the low 8 bits of the tool's 64-bit value.
ControlFrame buildSetFrame(int64_t fileId, uint32_t imageLength, uint16_t imageCrc,
                           uint32_t chunkSize);
ControlFrame buildWipeFrame(int64_t fileId);
ControlFrame buildActivateFrame(int64_t fileId);

// Builds the data frame for one chunk into `frame` (resized to chunk + 18 bytes), so
// that a transfer can reuse one buffer for all its frames.
void buildDataFrame(uint32_t offset, std::span<const uint8_t> chunk, std::vector<uint8_t>& frame);
