#pragma once

#include <string>
#include <vector>

// The serial ports of a Linux machine, read from sysfs: every tty class entry with a
// device behind it, as a path under `devDir`, in the order they are probed (probeOrder):
// the port's kind comes from its device's bus, the USB vendor id from the idVendor of
// the USB device above it. Legacy UARTs whose port type is unknown (no hardware behind
// them) are left out: each silent port costs 23 s of probing. The roots are parameters
// so that tests can point them at a tree of their own.
bool listSysfsSerialPorts(const std::string& ttyClassDir, const std::string& devDir,
                          std::vector<std::string>& ports, std::string& error);

// The `serial` attribute of the USB device above the tty `name` (its last path
// component is looked up under `ttyClassDir`); empty when there is none to read.
std::string sysfsUsbSerialNumber(const std::string& ttyClassDir, const std::string& name);
