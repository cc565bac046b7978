#include <cstdlib>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"
#include "discovery/port_order.hpp"
#include "web/glue.hpp"

// The ports the user granted this page, in the order every system probes them.
bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    const int count = webSerialListPorts();
    if (count < 0) {
        error = "list serial ports: " + systemErrorText(count);
        return false;
    }
    std::vector<PortRecord> granted(static_cast<size_t>(count));
    for (int index = 0; index < count; ++index) {
        PortRecord& port = granted[static_cast<size_t>(index)];
        char* name = webSerialPortName(index);
        port.name = name;
        std::free(name);
        switch (webSerialPortKind(index)) {
            case webSerialPortUsb:
                port.kind = PortKind::usb;
                port.usbVendorId = static_cast<uint16_t>(webSerialPortUsbVendorId(index));
                break;
            case webSerialPortBluetooth:
                port.kind = PortKind::bluetooth;
                break;
            default:
                port.kind = PortKind::other;
                break;
        }
    }
    ports = probeOrder(std::move(granted));
    return true;
}

// The port the user chooses on the page, asked once none of the granted ports answered.
// A port granted before comes back under the name it was listed by.
// Web Serial tells no serial number.
std::string usbSerialNumber(const std::string&) {
    return {};
}

bool chooseSerialPort(std::string& port) {
    const int index = webSerialChoosePort();
    if (index < 0) return false;
    char* name = webSerialPortName(index);
    port = name;
    std::free(name);
    return true;
}

// The browser fires connect for a port the user granted before as it is plugged (not for
// one granted by policy, which getPorts() lists all the same).
void awaitPortListChange(std::chrono::milliseconds timeout) {
    webSerialAwaitConnect(static_cast<int>(timeout.count()));
}
