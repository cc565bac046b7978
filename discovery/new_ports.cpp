#include "discovery/new_ports.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "common/clock.hpp"
#include "discovery/port_list.hpp"

namespace {

std::optional<std::vector<std::string>> portsBeforeTrigger;

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The listed ports not in `before`; none when the list cannot be read now.
std::vector<std::string> listNewPorts(const std::vector<std::string>& before) {
    std::vector<std::string> listed;
    std::string error;
    if (!listSerialPorts(listed, error)) return {};
    std::vector<std::string> fresh;
    for (const std::string& name : listed)
        if (!contains(before, name)) fresh.push_back(name);
    return fresh;
}

}  // namespace

void notePortsBeforeTrigger() {
    std::vector<std::string> listed;
    std::string error;
    if (listSerialPorts(listed, error))
        portsBeforeTrigger = std::move(listed);
    else
        portsBeforeTrigger.reset();  // discovery reports the failure in its own words
}

void forgetPortsBeforeTrigger() {
    portsBeforeTrigger.reset();
}

const std::vector<std::string>* notedPortsBeforeTrigger() {
    return portsBeforeTrigger ? &*portsBeforeTrigger : nullptr;
}

void waitForNewPort(std::chrono::milliseconds bound) {
    using std::chrono::milliseconds;
    if (!portsBeforeTrigger) return sleepFor(bound);
    const auto end = monotonicNow() + bound;
    std::map<std::string, std::chrono::nanoseconds> firstSeen;  // the new ports listed now
    for (;;) {
        const auto lookedAt = monotonicNow();
        if (lookedAt >= end) return;
        std::map<std::string, std::chrono::nanoseconds> seen;
        for (const std::string& name : listNewPorts(*portsBeforeTrigger)) {
            const auto earlier = firstSeen.find(name);
            seen[name] = earlier == firstSeen.end() ? lookedAt : earlier->second;
        }
        firstSeen = std::move(seen);
        for (const auto& [name, since] : firstSeen)
            if (lookedAt - since >= newPortSettleTime) return;  // and still there
        // The system may say sooner that a port came (the page's connect event).
        const auto wakeAt = std::min(end, lookedAt + portListInterval);
        const auto now = monotonicNow();
        if (wakeAt > now) awaitPortListChange(std::chrono::ceil<milliseconds>(wakeAt - now));
    }
}

std::vector<std::string> portsNewSinceTrigger() {
    if (!portsBeforeTrigger) return {};
    return listNewPorts(*portsBeforeTrigger);
}

std::vector<std::string> newPortsFirst(const std::vector<std::string>& listed,
                                       const std::vector<std::string>& before) {
    std::vector<std::string> ordered;
    for (const std::string& name : listed)
        if (!contains(before, name)) ordered.push_back(name);
    for (const std::string& name : listed)
        if (contains(before, name)) ordered.push_back(name);
    return ordered;
}
