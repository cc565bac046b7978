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

}  // namespace

bool listSysfsSerialPorts(const std::string& ttyClassDir, const std::string& devDir,
                          std::vector<std::string>& ports, std::string& error) {
    std::error_code ec;
    fs::directory_iterator entries(ttyClassDir, ec);
    if (ec) {
        error = "open " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    ports.clear();
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path& entry = entries->path();
        std::error_code linkError;
        if (!fs::exists(entry / "device", linkError) || isEmptyUartSlot(entry)) continue;
        ports.push_back(devDir + "/" + entry.filename().string());
    }
    if (ec) {
        error = "read " + ttyClassDir + ": " + systemErrorText(ec.value());
        return false;
    }
    std::sort(ports.begin(), ports.end());
    return true;
}

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    return listSysfsSerialPorts("/sys/class/tty", "/dev", ports, error);
}
