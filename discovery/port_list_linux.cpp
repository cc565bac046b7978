#include "discovery/port_list_linux.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"

namespace fs = std::filesystem;

namespace {

// The serial core's "type" attribute; 0 is PORT_UNKNOWN, a UART slot with nothing in it.
bool isEmptyUartSlot(const fs::path& entry) {
    std::ifstream typeFile(entry / "type");
    int type = -1;
    return typeFile >> type && type == 0;
}

// True when the tty's device is on USB: a USB interface (cdc-acm's ttyACM ports, and the
// ports vendors' drivers name as they like) or a usb-serial port (ttyUSB, whose parent is
// the interface). Only the device itself is asked: further up, a Bluetooth serial link
// (rfcomm) whose adapter happens to sit on USB would count too.
bool isUsbPort(const fs::path& entry) {
    std::error_code ec;
    const std::string bus = fs::read_symlink(entry / "device/subsystem", ec).filename().string();
    return !ec && (bus == "usb" || bus == "usb-serial");
}

struct Port {
    bool usb = false;
    std::string name;
};

}  // namespace

bool listSysfsSerialPorts(const std::string& ttyClassDir, const std::string& devDir,
                          std::vector<std::string>& ports, std::string& error) {
    std::error_code ec;
    fs::directory_iterator entries(ttyClassDir, ec);
    if (ec) {
        error = "open " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    std::vector<Port> found;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& entry = entries->path();
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError) || isEmptyUartSlot(entry)) continue;
        found.push_back({isUsbPort(entry), entry.filename().string()});
    }
    if (ec) {
        error = "read " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    // The device shows up on a USB port; each silent built-in UART ahead of it would
    // cost 23 s of probing.
    std::sort(found.begin(), found.end(), [](const Port& a, const Port& b) {
        return a.usb != b.usb ? a.usb : a.name < b.name;
    });
    ports.clear();
    for (const Port& port : found) ports.push_back(devDir + "/" + port.name);
    return true;
}

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    return listSysfsSerialPorts("/sys/class/tty", "/dev", ports, error);
}
