#pragma once

#include <chrono>

#include "discovery/new_ports.hpp"

// Probes every listed serial port with the set command; the first port that answers
// with exactly 24 bytes is the device and stays open as the current port. Ports that
// appeared since the update-mode message (`before`) go first; while none of them
// answers, they are tried again until `retryUntil` (monotonicNow), as long as one may
// still become the device (its open failed in a way that passes, or it did not answer
// yet), and the report shows the last try. When none answers, the port the user may
// still choose (chooseSerialPort) is probed.
// A port list that cannot be read ends the process with the dated error line.
bool findDeviceWin(const PortsBeforeTrigger& before, std::chrono::nanoseconds retryUntil);

// Opens and probes one port: the set command, "Device res correct" or "Device res
// error". The device's port stays open as the current port; one that is not the device
// is closed again.
bool probePort(const std::string& name);
