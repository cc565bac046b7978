#pragma once

// Probes every listed serial port with the set command; the first port that answers
// with exactly 24 bytes is the device and stays open as the current port. Ports that
// appeared since the update-mode message (notePortsBeforeTrigger) go first. When none
// answers, the port the user may still choose (chooseSerialPort) is probed.
// A port list that cannot be read ends the process with the dated error line.
bool findDeviceWin();
