#include "app/follow_device.hpp"

#include <algorithm>
#include <cstdio>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "discovery/new_ports.hpp"
#include "link/port.hpp"
#include "trigger/midi_names.hpp"
#include "trigger/midi_outputs.hpp"

namespace {

// What was noted of this run.
struct DeviceTrail {
    bool watching = false;                // the MIDI output watch is open
    std::vector<std::string> midiBefore;  // plain names, before the message
    std::vector<std::string> midiAtDiscovery;
    std::vector<std::string> midiLeft;  // the device's outputs, most likely
    std::optional<std::string> updatedPort;
    std::optional<std::chrono::nanoseconds> activatedAt;
};

DeviceTrail trail;

std::vector<std::string> listPlainMidiNames() {
    std::vector<std::string> names;
    listMidiOutputNames(names);
    for (std::string& name : names) name = plainMidiName(name);
    return names;
}

size_t countOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

void stopWatching() {
    if (trail.watching) closeMidiOutputWatch();
    trail.watching = false;
}

// Up to deviceReturnLimit after "End", one look at most every midiOutputInterval.
void watchForReturn() {
    const auto activatedAt = trail.activatedAt.value_or(monotonicNow());
    const auto end = monotonicNow() + deviceReturnLimit;
    for (;;) {
        const auto lookedAt = monotonicNow();
        if (const auto back =
                midiOutputBack(trail.midiLeft, trail.midiAtDiscovery, listPlainMidiNames())) {
            printErrorLine(deviceBackLine(*back, lookedAt - activatedAt));
            stopWatching();
            return;
        }
        if (lookedAt >= end) break;
        const auto wakeAt = std::min(end, lookedAt + midiOutputInterval);
        const auto now = monotonicNow();
        if (wakeAt > now)
            awaitMidiOutputChange(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    }
    for (const std::string& line : deviceNotBackLines()) printErrorLine(line);
    stopWatching();
}

}  // namespace

std::vector<std::string> midiOutputsThatLeft(const std::vector<std::string>& before,
                                             const std::vector<std::string>& atDiscovery) {
    std::vector<std::string> left;
    for (const std::string& name : before) {
        if (std::find(left.begin(), left.end(), name) != left.end()) continue;
        const size_t listedBefore = countOf(before, name);
        const size_t listedAtDiscovery = countOf(atDiscovery, name);
        for (size_t gone = listedAtDiscovery; gone < listedBefore; ++gone) left.push_back(name);
    }
    return left;
}

std::optional<std::string> midiOutputBack(const std::vector<std::string>& left,
                                          const std::vector<std::string>& atDiscovery,
                                          const std::vector<std::string>& now) {
    for (const std::string& name : left)
        if (countOf(now, name) > countOf(atDiscovery, name)) return name;
    return std::nullopt;
}

std::string deviceBackLine(const std::string& name, std::chrono::nanoseconds sinceActivation) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(sinceActivation).count());
    return "The device is back as a MIDI instrument: " + name + " (" + seconds +
           " s after the activation).";
}

std::vector<std::string> deviceNotBackLines() {
    return {"The device has not come back as a MIDI instrument within " +
                std::to_string(deviceReturnLimit.count()) + " s.",
            "Unplug it and plug it in again. If it still does not start as an instrument, run "
            "the update again: a device in its update mode waits for a whole image."};
}

std::string moreDevicesLine(const std::vector<std::string>& ports) {
    std::string list;
    for (const std::string& port : ports) list += (list.empty() ? "" : ", ") + port;
    const bool one = ports.size() == 1;
    return std::to_string(ports.size()) +
           (one ? " more device switched to its update mode: "
                : " more devices switched to their update mode: ") +
           list + ". Run otaflash again to update the next one.";
}

void noteBeforeTrigger() {
    forgetDeviceTrail();
    notePortsBeforeTrigger();
    trail.watching = openMidiOutputWatch();
    if (trail.watching) trail.midiBefore = listPlainMidiNames();
}

void noteMidiOutputsAtDiscovery() {
    if (!trail.watching) return;
    trail.midiAtDiscovery = listPlainMidiNames();
    trail.midiLeft = midiOutputsThatLeft(trail.midiBefore, trail.midiAtDiscovery);
    if (trail.midiLeft.empty()) stopWatching();  // nothing whose return could be seen
}

void noteDeviceToUpdate() {
    trail.updatedPort = sDevice0;
}

void noteActivation() {
    trail.activatedAt = monotonicNow();
}

void followDeviceAfterEnd() {
    if (trail.updatedPort) {
        std::vector<std::string> others = portsNewSinceTrigger();
        std::erase(others, *trail.updatedPort);
        if (!others.empty()) printErrorLine(moreDevicesLine(others));
    }
    if (trail.watching && trail.activatedAt) watchForReturn();
    forgetDeviceTrail();
}

void forgetDeviceTrail() {
    stopWatching();
    trail = {};
    forgetPortsBeforeTrigger();
}
