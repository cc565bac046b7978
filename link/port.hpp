#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "link/serial.hpp"

// The current serial port: the one port the OTA commands talk to. Each thread has its
// own, as it has its own current image (link/image.hpp).

extern thread_local std::unique_ptr<SerialPort> s0;  // the open port, or null
extern thread_local std::string sDevice0;            // the name last given to setSerial
extern thread_local SystemErrorCode sErr0;           // the error of the last open, 0 for none
extern thread_local SerialSettings c0;               // the settings of the last open
extern int64_t baudrate;  // the line rate requested; nothing sets it, so 0

// Opens `dev0` and makes it the current port; the port current before is closed.
// On failure prints "Serial open error <system text>" and returns false.
bool setSerial(const std::string& dev0);

// The Windows device-namespace form of a port name: COM3 becomes \\.\COM3; an empty
// name or one that already begins with a backslash is kept as it is.
std::string windowsPortName(std::string_view name);
