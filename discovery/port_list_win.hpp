#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "discovery/port_order.hpp"

// The serial ports as a registry key lists them: the string data of each of the key's
// values, in the order the registry enumerates them (REG_EXPAND_SZ is taken as it is,
// not expanded). False with the reason in `error` when the key or any value cannot be
// read. The tool reads HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM; the root and
// the path are parameters so that tests can point it at a key of their own.
bool listRegistrySerialPorts(HKEY root, const wchar_t* path, std::vector<std::string>& ports,
                             std::string& error);

// A present device of the Ports class, as SetupAPI tells it: its "PortName" and its
// instance id (USB\VID_303A&PID_1001&MI_00\..., ACPI\PNP0501\1, BTHENUM\{...}...).
struct PortDevice {
    std::string portName;
    std::wstring instanceId;
    std::wstring parentInstanceId{};  // the USB device of an interface (MI_00); may be empty
};

// The present devices of the Ports class that name a port. False when SetupAPI cannot
// list them; `devices` may then hold those read before it failed.
bool listPortDevices(std::vector<PortDevice>& devices);

// The port's kind and USB vendor id from its device's instance id: the enumerators
// USB\ and FTDIBUS\ (an FTDI adapter's own bus driver) are USB, with the vendor of the
// id's VID_ part; BTHENUM\ is Bluetooth; any other enumerator is an other port.
PortRecord describePortDevice(const PortDevice& device);

// The USB serial number in an instance id: its last part, as in
// USB\VID_303A&PID_1001\F412FA000001, unless Windows made that part up (one with "&" in
// it, 6&2A3B4C5D&0&2), as it does for a device without a serial number and for every
// interface of a composite device. Empty for an id that is not USB's.
std::string serialNumberFromInstanceId(const std::wstring& instanceId);

// The serial number of the port's device: its own instance id's, else, for an
// interface of a composite device, its parent's.
std::string serialNumberOfPortDevice(const PortDevice& device);

// The registry's port names in the registry's order, each described by the device that
// names it (the names compared without regard to case); a port no device names is of
// unknown kind.
std::vector<PortRecord> describePorts(const std::vector<std::string>& names,
                                      const std::vector<PortDevice>& devices);
