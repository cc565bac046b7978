/*
 * Tells the serial ports that came after a snapshot from those already there, comparing names
 * exactly. The snapshot from notePortsBeforeTrigger is handed back by the caller, so nothing is
 * kept here between calls. Waiting and querying read the system's list afresh, while the last two
 * functions only sort the lists given to them.
 */
#include "discovery/new_ports.hpp"

#include <algorithm>
#include <map>

#include "common/clock.hpp"
#include "discovery/port_list.hpp"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The listed ports not in `before`; none when the list cannot be read now.
std::vector<std::string> listNewPorts(const std::vector<std::string>& before) {
    std::vector<std::string> listed;
    std::string error;
    if (!listSerialPorts(listed, error)) return {};
    return portsNotIn(listed, before);
}

}  // namespace

PortsBeforeTrigger notePortsBeforeTrigger() {
    PortsBeforeTrigger before;
    std::string error;
    before.noted = listSerialPorts(before.ports, error);
    // With an empty list portsNotIn counts every port as new, and newPortsFirst leaves the order
    // as listed.
    if (!before.noted) before.ports.clear();
    return before;
}

std::chrono::nanoseconds waitForNewPort(const PortsBeforeTrigger& before,
                                        std::chrono::milliseconds bound) {
    using std::chrono::milliseconds;
    const auto end = monotonicNow() + bound;
    if (!before.noted) {
        sleepFor(bound);
        return end;
    }
    std::map<std::string, std::chrono::nanoseconds> firstSeen;  // the new ports listed now
    for (;;) {
        const auto lookedAt = monotonicNow();
        if (lookedAt >= end) return end;
        std::map<std::string, std::chrono::nanoseconds> seen;
        for (const std::string& name : listNewPorts(before.ports)) {
            const auto earlier = firstSeen.find(name);
            seen[name] = earlier == firstSeen.end() ? lookedAt : earlier->second;
        }
        // Replacing the map forgets a port missing from this look, so its settling starts over:
        // seen at 0 ms, gone at 100 and back at 200, it counts from 200. A failed list read
        // restarts it for all ports.
        firstSeen = std::move(seen);
        for (const auto& [name, since] : firstSeen)
            if (lookedAt - since >= newPortSettleTime) return end;  // and still there
        // The system may say sooner that a port came (the page's connect event).
        const auto wakeAt = std::min(end, lookedAt + portListInterval);
        const auto now = monotonicNow();
        // Rounding up keeps a remainder below 1 ms from becoming a zero wait that would spin the
        // loop.
        if (wakeAt > now) awaitPortListChange(std::chrono::ceil<milliseconds>(wakeAt - now));
    }
}

std::vector<std::string> portsNewSinceTrigger(const PortsBeforeTrigger& before) {
    if (!before.noted) return {};
    return listNewPorts(before.ports);
}

std::vector<std::string> portsNotIn(const std::vector<std::string>& listed,
                                    const std::vector<std::string>& before) {
    std::vector<std::string> fresh;
    for (const std::string& name : listed)
        if (!contains(before, name)) fresh.push_back(name);
    return fresh;
}

std::vector<std::string> newPortsFirst(const std::vector<std::string>& listed,
                                       const std::vector<std::string>& before) {
    // Each listed entry lands in exactly one group: A, B, C with A, C before gives B, A, C.
    std::vector<std::string> ordered = portsNotIn(listed, before);
    for (const std::string& name : listed)
        if (contains(before, name)) ordered.push_back(name);
    return ordered;
}
