#pragma once

#include <chrono>
#include <cstdint>

#include "link/serial.hpp"

// The four commands that move an image into the device. Each sends its frame on the
// given port and counts the reply bytes; what the replies say is never examined.

// How a command that sends a frame ended.
enum class OtaStop {
    none,          // the frame went out, and its answer came where one is due
    deviceSilent,  // the device sent nothing for the silence limit
    writeStalled,  // the port took no byte for serialWriteStallLimit
    portFailed,    // a write or a read failed: the port is gone or broken; `error` says why
};

struct OtaResult {
    OtaStop stop = OtaStop::none;
    SystemErrorCode error = 0;

    explicit operator bool() const { return stop == OtaStop::none; }
};

// Announces the current image; also the probe that recognises the device.
// True when the device answered with exactly 24 bytes; false at once, with no wait
// for an answer, when the frame could not be written, and as soon as a read fails.
bool otaSet(SerialPort& port);

// Asks the device to erase the target area and waits for its 11-byte answer. The waits
// of this and of otaWrite end at once when a read fails: a port that failed brings no
// answer, however long it is given.
OtaResult otaWipe(SerialPort& port);

// Sends the image in 1,024-byte data frames, each after the previous one was
// answered with 18 bytes.
OtaResult otaWrite(SerialPort& port);

// Tells the device to take the image into use; no answer is awaited.
OtaResult otaActive(SerialPort& port);

// How long the wipe may go without a reply byte before the update gives up. Some
// devices erase their whole update area whatever the image's size, and serial flash
// erases at 2 to 4 s per MB typically but far slower at its worst: 30 s for every
// started MiB of the image, and never less than 120 s.
std::chrono::milliseconds wipeSilenceLimit(uint32_t imageLength);

// How long a data frame may go without a reply byte.
inline constexpr std::chrono::milliseconds frameSilenceLimit{10'000};
