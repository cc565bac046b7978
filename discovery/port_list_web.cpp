#include <cstdlib>

#include "common/system_error.hpp"
#include "discovery/port_list.hpp"
#include "web/glue.hpp"

// The ports the user granted this page, in the browser's order; when there is none, the
// page asks the user to choose the device's port first.
bool listSerialPorts(std::vector<std::string>& ports, std::string& error) {
    const int count = webSerialListPorts();
    if (count < 0) {
        error = "list serial ports: " + systemErrorText(count);
        return false;
    }
    ports.clear();
    for (int index = 0; index < count; ++index) {
        char* name = webSerialPortName(index);
        ports.emplace_back(name);
        std::free(name);
    }
    return true;
}
