#pragma once

#include <cstdint>
#include <span>

// The current image: what the OTA commands announce, wipe for and send.

inline constexpr uint32_t frameLength = 1024;  // data bytes per frame

extern std::span<const uint8_t> fwd;  // the image bytes, borrowed, never copied
extern int64_t fileID;                // its low byte is the file identifier on the wire
extern uint32_t fLength;              // the image length announced to the device
