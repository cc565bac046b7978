#include "discovery/port_list_linux.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"
#include "discovery/port_order.hpp"

namespace fs = std::filesystem;

namespace {

// The serial core's "type" attribute; 0 is PORT_UNKNOWN, a UART slot with nothing in it.
bool isEmptyUartSlot(const fs::path& entry) {
    std::ifstream typeFile(entry / "type");
    int type = -1;
    return typeFile >> type && type == 0;
}

std::string subsystemOf(const fs::path& device) {
    std::error_code ec;
    const fs::path link = fs::read_symlink(device / "subsystem", ec);
    return ec ? std::string() : link.filename().string();
}

// The USB device that owns the port's interface: the first directory from the port's
// device upward with an idVendor attribute. Empty when there is none.
fs::path usbDeviceDir(const fs::path& device) {
    std::error_code ec;
    const fs::path real = fs::canonical(device, ec);
    if (ec) return {};
    for (fs::path dir = real; dir.has_relative_path(); dir = dir.parent_path())
        if (fs::exists(dir / "idVendor", ec)) return dir;
    return {};
}

// The vendor id of the USB device that owns the port's interface; 0 when there is none
// to read.
uint16_t usbVendorId(const fs::path& device) {
    const fs::path dir = usbDeviceDir(device);
    if (dir.empty()) return 0;
    std::ifstream idVendor(dir / "idVendor");
    unsigned vendor = 0;
    return idVendor >> std::hex >> vendor && vendor <= 0xffff ? static_cast<uint16_t>(vendor) : 0;
}

// What the tty's device is. Only the device itself says whether the port is on USB: a
// USB interface (cdc-acm's ttyACM ports, and the ports vendors' drivers name as they
// like) or a usb-serial port (ttyUSB, whose parent is the interface). Further up, a
// Bluetooth link (rfcomm) whose adapter happens to sit on USB would count too.
PortRecord describePort(const fs::path& entry) {
    PortRecord port{entry.filename().string()};
    const fs::path device = entry / "device";
    const std::string bus = subsystemOf(device);
    if (bus == "usb" || bus == "usb-serial") {
        port.kind = PortKind::usb;
        port.usbVendorId = usbVendorId(device);
    } else if (bus == "bluetooth") {
        port.kind = PortKind::bluetooth;
    } else if (!bus.empty()) {
        port.kind = PortKind::other;
    }
    return port;
}

}  // namespace

bool listSysfsSerialPorts(const std::string& ttyClassDir, const std::string& devDir,
                          std::vector<std::string>& ports, std::string& error) {
    std::error_code ec;
    fs::directory_iterator entries(ttyClassDir, ec);
    if (ec) {
        error = "open " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    std::vector<PortRecord> found;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& entry = entries->path();
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError) || isEmptyUartSlot(entry)) continue;
        found.push_back(describePort(entry));
    }
    if (ec) {
        error = "read " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    // sysfs lists in no useful order: the list the ports are ordered from is by name.
    std::stable_sort(found.begin(), found.end(), [](const PortRecord& a, const PortRecord& b) {
        return naturalLess(a.name, b.name);
    });
    ports.clear();
    for (const std::string& name : probeOrder(std::move(found)))
        ports.push_back(devDir + "/" + name);
    return true;
}

std::string sysfsUsbSerialNumber(const std::string& ttyClassDir, const std::string& name) {
    const fs::path entry = fs::path(ttyClassDir) / fs::path(name).filename();
    const std::string bus = subsystemOf(entry / "device");
    if (bus != "usb" && bus != "usb-serial") return {};
    const fs::path dir = usbDeviceDir(entry / "device");
    if (dir.empty()) return {};
    std::ifstream file(dir / "serial");
    std::string serial;
    std::getline(file, serial);
    // The device's own text: only what reads on one line of a console.
    std::erase_if(serial, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return serial;
}

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    return listSysfsSerialPorts("/sys/class/tty", "/dev", ports, error);
}

std::string usbSerialNumber(const std::string& port) {
    return sysfsUsbSerialNumber("/sys/class/tty", port);
}

// Every port of the system is listed: there is none to choose besides.
bool chooseSerialPort(std::string&) {
    return false;
}
