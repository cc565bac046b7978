#include "discovery/find_device.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "discovery/port_list.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"

namespace {

std::vector<std::string> listPortsOrExit() {
    std::vector<std::string> kvalue;
    std::string error;
    if (!listSerialPorts(kvalue, error)) exitWithDatedError(error);
    return kvalue;
}

// One try of the ports that came after the message; their lines are held in `report`.
// True when one answered. `worthAnother` says whether one that did not may still.
bool probeNewPorts(const std::vector<std::string>& fresh, HeldLines& report, bool& worthAnother) {
    HeldLines* const outer = heldLines();
    holdLines(&report);
    worthAnother = false;
    bool found = false;
    for (const std::string& name : fresh) {
        if (probePort(name)) {
            found = true;
            break;
        }
        if (sErr0 == 0 || openErrorMayPass(sErr0)) worthAnother = true;
    }
    holdLines(outer);
    return found;
}

}  // namespace

bool probePort(const std::string& name) {
    if (!setSerial(name)) return false;
    if (otaSet(*s0)) return true;
    s0.reset();  // not the device: free the port for other programs again
    return false;
}

bool findDeviceWin(const PortsBeforeTrigger& before, std::chrono::nanoseconds retryUntil) {
    std::vector<std::string> kvalue = listPortsOrExit();
    if (before.noted) {
        // A port that came after the update-mode message is likely the device's. It may
        // be listed a moment before it can be opened, or answer: it is tried again, with
        // any port that comes meanwhile, until a plain wait would have ended.
        for (;;) {
            HeldLines report;
            report.errorsToo = true;  // the access hints of a try that is replaced go too
            bool worthAnother = false;
            const bool found =
                probeNewPorts(portsNotIn(kvalue, before.ports), report, worthAnother);
            if (found || !worthAnother || monotonicNow() >= retryUntil) {
                writeHeldLines(report);
                if (found) return true;
                break;
            }
            const auto wait =
                std::min<std::chrono::nanoseconds>(portListInterval, retryUntil - monotonicNow());
            if (wait > std::chrono::nanoseconds::zero())
                awaitPortListChange(std::chrono::ceil<std::chrono::milliseconds>(wait));
            kvalue = listPortsOrExit();
        }
    }
    const std::vector<std::string> rest =
        before.noted ? newPortsFirst(kvalue, before.ports) : kvalue;
    const size_t tried = before.noted ? portsNotIn(kvalue, before.ports).size() : 0;
    for (size_t i = tried; i < rest.size(); ++i)
        if (probePort(rest[i])) return true;
    // Where the list holds only the ports the user allowed, the device's may not be among
    // them. A port chosen again was probed already.
    std::string chosen;
    return chooseSerialPort(chosen) &&
           std::find(kvalue.begin(), kvalue.end(), chosen) == kvalue.end() && probePort(chosen);
}
