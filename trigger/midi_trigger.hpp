#pragma once

#include <array>
#include <cstdint>

// The System Exclusive message that switches the device to its update mode:
// F0, the ASCII text "otaUpdateApp", F7.
inline constexpr std::array<uint8_t, 14> updateModeMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                                                              'a',  't', 'e', 'A', 'p', 'p', 0xF7};

// Sends the update-mode message to every MIDI output of the computer. Never fails:
// whatever goes wrong is left to RtMidi's own text on standard error, and whether
// the device switched is learnt from discovery.
void otaEnable();
