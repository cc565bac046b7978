#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What the system says a serial port is.
enum class PortKind {
    unknown,    // the system does not say
    usb,        // a USB device's port: a CDC-ACM interface or a USB serial adapter
    bluetooth,  // a Bluetooth serial link: opening one may make the system call the paired device
    other,      // a built-in UART, a card's or a virtual port
};

// The device's own USB port carries the chip maker's vendor id.
inline constexpr uint16_t deviceUsbVendorId = 0x303a;

struct PortRecord {
    std::string name;
    PortKind kind = PortKind::unknown;
    uint16_t usbVendorId = 0;  // of the USB device behind the port; 0 when not on USB or not known
};

// The port names in the order they are probed, from the ports as the system lists them:
// the device's own USB ports (vendor deviceUsbVendorId), then other USB ports, then every
// other port, Bluetooth links last of all. Each silent port costs 23 s of probing and gets
// a set frame it did not ask for, so the likeliest ports go first. Within a group names
// sort naturally; a port of unknown kind goes with the other ports and keeps its place in
// the list among them, since nothing tells where it belongs.
std::vector<std::string> probeOrder(std::vector<PortRecord> ports);

// Natural order: runs of digits compare as numbers (COM3 before COM10, ttyACM2 before
// ttyACM10), everything else byte by byte. Names that differ only in leading zeros are
// equivalent.
bool naturalLess(std::string_view a, std::string_view b);
