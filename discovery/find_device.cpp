#include "discovery/find_device.hpp"

#include <string>
#include <vector>

#include "common/console.hpp"
#include "discovery/port_list.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"

bool findDeviceWin() {
    std::vector<std::string> kvalue;
    std::string error;
    if (!listSerialPorts(kvalue, error)) exitWithDatedError(error);

    for (const std::string& name : kvalue) {
        if (!setSerial(name)) continue;
        if (otaSet(*s0)) return true;
        s0.reset();  // not the device: free the port for other programs again
    }
    return false;
}
