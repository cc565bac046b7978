#pragma once

#include <chrono>
#include <string>
#include <vector>

// The serial ports to probe, complete and in the order they are tried. False, with
// the reason in `error`, when the list cannot be read.
// Each executable links one source: the system's (port_list_linux.cpp,
// port_list_win.cpp, port_list_web.cpp) or the test bed's (port_list_testbed.cpp).
bool listSerialPorts(std::vector<std::string>& ports, std::string& error);

// The serial number of the USB device behind `port` (a name as listSerialPorts gives
// it), as the device reports it: the native USB of the ESP32-S3 reports its MAC address,
// which tells units that look alike apart. Empty when the port is not on USB, or the
// system knows no serial number for it.
std::string usbSerialNumber(const std::string& port);

// One more port to probe once none of the listed ones answered, where the list holds
// only the ports the user allowed (the page: the user may choose the device's port now).
// False when there is none: the user chose none, or the system lists every port.
bool chooseSerialPort(std::string& port);

// Returns after `timeout`, or earlier where the system tells that a port came (the page's
// connect event); the caller reads the list again either way.
void awaitPortListChange(std::chrono::milliseconds timeout);
