#include "discovery/find_device.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "discovery/new_ports.hpp"
#include "discovery/port_list.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"

namespace {

// Opens and probes one port; one that is not the device is closed again.
bool probePort(const std::string& name) {
    if (!setSerial(name)) return false;
    if (otaSet(*s0)) return true;
    s0.reset();  // not the device: free the port for other programs again
    return false;
}

}  // namespace

bool findDeviceWin() {
    std::vector<std::string> kvalue;
    std::string error;
    if (!listSerialPorts(kvalue, error)) exitWithDatedError(error);
    // A port that came after the update-mode message is likely the device's.
    if (const std::vector<std::string>* before = notedPortsBeforeTrigger())
        kvalue = newPortsFirst(kvalue, *before);

    for (const std::string& name : kvalue)
        if (probePort(name)) return true;
    // Where the list holds only the ports the user allowed, the device's may not be among
    // them. A port chosen again was probed already.
    std::string chosen;
    return chooseSerialPort(chosen) &&
           std::find(kvalue.begin(), kvalue.end(), chosen) == kvalue.end() && probePort(chosen);
}
