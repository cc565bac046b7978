// The test bed's port list: one port per line of the file named by OTAFLASH_TEST_PORTS,
// listed in file order and probed in the order the system's lists are (probeOrder).
// A line is the port's path, optionally followed by what the system would say of it,
// each after a tab:
//   /dev/pts/3                  kind unknown
//   /dev/pts/4 <TAB> other      a built-in UART, virtual port...; or "bluetooth"
//   /dev/pts/5 <TAB> usb <TAB> 303a   a USB port and its device's vendor id (hex)
//   /dev/pts/6 <TAB> usb <TAB> 303a <TAB> F412FA000001   ...and its USB serial number
// Only the test bed reads it; the shipped tool reads no environment variable.
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"
#include "discovery/port_order.hpp"

namespace {

// The next tab-separated field of `rest`, which loses it and its tab.
std::string_view nextField(std::string_view& rest) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
    return field;
}

// A port of the file and the USB serial number given for it.
struct TestPort {
    PortRecord record;
    std::string serial;
};

bool parseLine(std::string_view line, PortRecord& port, std::string& serial, std::string& problem) {
    port.name = std::string(nextField(line));
    if (line.empty()) return true;
    const std::string_view kind = nextField(line);
    if (kind == "usb") {
        port.kind = PortKind::usb;
    } else if (kind == "bluetooth") {
        port.kind = PortKind::bluetooth;
    } else if (kind == "other") {
        port.kind = PortKind::other;
    } else {
        problem = "unknown port kind \"" + std::string(kind) + "\"";
        return false;
    }
    if (line.empty()) return true;
    const std::string_view vendor = nextField(line);
    const auto [end, result] =
        std::from_chars(vendor.data(), vendor.data() + vendor.size(), port.usbVendorId, 16);
    serial = std::string(nextField(line));
    if (port.kind != PortKind::usb || vendor.empty() || result != std::errc() ||
        end != vendor.data() + vendor.size() || !line.empty()) {
        problem =
            "expected a path, a kind and for usb a hex vendor id, then optionally a serial number";
        return false;
    }
    return true;
}

bool readTestPorts(std::vector<TestPort>& listed, std::string& error) {
    const char* path = std::getenv("OTAFLASH_TEST_PORTS");
    if (path == nullptr) {
        error = "OTAFLASH_TEST_PORTS is not set";
        return false;
    }
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "rb"), &std::fclose);
    if (!file) {
        error = std::string("open ") + path + ": " + systemErrorText(errno);
        return false;
    }
    std::vector<std::string> lines;
    std::string line;
    for (int c; (c = std::fgetc(file.get())) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);  // an empty line is an empty port name, as the registry can hold
        line.clear();
    }
    if (std::ferror(file.get())) {
        error = std::string("read ") + path + ": " + systemErrorText(errno);
        return false;
    }
    if (!line.empty()) lines.push_back(line);

    listed.assign(lines.size(), {});
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string problem;
        if (!parseLine(lines[i], listed[i].record, listed[i].serial, problem)) {
            error = std::string(path) + " line " + std::to_string(i + 1) + ": " + problem;
            return false;
        }
    }
    return true;
}

}  // namespace

bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    std::vector<TestPort> listed;
    if (!readTestPorts(listed, error)) return false;
    std::vector<PortRecord> records;
    for (TestPort& port : listed) records.push_back(std::move(port.record));
    ports = probeOrder(std::move(records));
    return true;
}

std::string usbSerialNumber(const std::string& port) {
    std::vector<TestPort> listed;
    std::string error;
    if (!readTestPorts(listed, error)) return {};
    for (const TestPort& candidate : listed)
        if (candidate.record.name == port) return candidate.serial;
    return {};
}

// The file lists every port, as the system's list does: there is none to choose besides.
bool chooseSerialPort(std::string&) {
    return false;
}
