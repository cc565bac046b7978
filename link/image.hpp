#pragma once

#include <cstdint>
#include <span>

// The current image: what the OTA commands announce, wipe for and send. Each thread
// has its own: the units of a run side by side are each updated by a thread of theirs.

inline constexpr uint32_t frameLength = 1024;  // data bytes per frame

extern thread_local std::span<const uint8_t> fwd;  // the image bytes, borrowed, never copied
extern thread_local int64_t fileID;    // its low byte is the file identifier on the wire
extern thread_local uint32_t fLength;  // the image length announced to the device
