#pragma once

#include <windows.h>

#include "link/serial.hpp"

// The Windows port's line settings, derived from the settings record alone, so that
// every field can be checked where no real port is at hand (Wine cannot show them).

struct WinLineSettings {
    DCB line;
    COMMTIMEOUTS timeouts;
};

// Driver queue sizes asked for, in bytes, for input and for output.
inline constexpr DWORD serialQueueBytes = 64;

// The DCB is built from zero, not from the port's current state, so that whatever an
// earlier program left set (flow control, parity checks) cannot reach the device.
// A read returns what is there, else waits for the first byte up to the read time-out.
WinLineSettings windowsLineSettings(const SerialSettings& settings);
