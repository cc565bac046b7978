#pragma once

#include <chrono>

#include "link/serial.hpp"

// The four commands that move an image into the device. Each sends its frame on the
// given port and counts the reply bytes; what the replies say is never examined.

// Announces the current image; also the probe that recognises the device.
// True when the device answered with exactly 24 bytes.
bool otaSet(SerialPort& port);

// Asks the device to erase the target area and waits for its 11-byte answer.
// False when the device stopped answering (see replyWaitLimits).
bool otaWipe(SerialPort& port);

// Sends the image in 1,024-byte data frames, each after the previous one was
// answered with 18 bytes. False when the device stopped answering.
bool otaWrite(SerialPort& port);

// Tells the device to take the image into use; no answer is awaited.
void otaActive(SerialPort& port);

// How long the wipe and each data frame may go without a single reply byte before
// the update gives up. Erasing runs at roughly 4 s per MB, so the wipe limit covers
// any image the device can hold.
struct ReplyWaitLimits {
    std::chrono::milliseconds wipeSilence{60'000};
    std::chrono::milliseconds frameSilence{10'000};
};
extern ReplyWaitLimits replyWaitLimits;
