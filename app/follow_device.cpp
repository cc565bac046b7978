/*
 * Tells whether a unit that restarts after its update comes back, by comparing how often each MIDI
 * output name is listed at successive moments. One shared trail collects the state of a run: names
 * and ports before the message, what left by discovery, the updated port, the activation time. The
 * note functions fill it in that order, and after "End" either followDeviceAfterEnd (one device)
 * or watchForUnitsBack (every unit) reads it. Names may repeat, so the pure helpers in the middle
 * treat lists as counts, not sets. The list of outputs that left is also kept outside the trail,
 * for the page's next unit.
 */
#include "app/follow_device.hpp"

#include <algorithm>
#include <cstdio>

#include "app/run_outcome.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "discovery/new_ports.hpp"
#include "discovery/port_list.hpp"
#include "link/port.hpp"
#include "trigger/midi_names.hpp"
#include "trigger/midi_outputs.hpp"

namespace {

// What was noted of this run.
struct DeviceTrail {
    // Guards the looks at the outputs, and closeMidiOutputWatch is called only while it is true.
    bool watching = false;                // the MIDI output watch is open
    std::vector<std::string> midiBefore;  // plain names, before the message
    std::vector<std::string> midiAtDiscovery;
    std::vector<std::string> midiLeft;      // the device's outputs, most likely
    std::vector<std::string> midiBaseline;  // what the return is counted from
    std::vector<std::string> midiLowest;    // every unit: each name as few times as listed
    PortsBeforeTrigger portsBefore;
    // Empty until discovery has found a device; followDeviceAfterEnd then names no other units.
    std::optional<std::string> updatedPort;
    std::optional<std::chrono::nanoseconds> activatedAt;
    std::optional<std::vector<std::string>> newPortsAtActivation;
};

DeviceTrail trail;

// The outputs that left with the last update-mode message: the units that switched then,
// which the page's next unit is one of. Outlives the trail of a run.
std::vector<std::string> leftAtLastMessage;

// Both sides of a comparison come from here, so they hold names in the same plain form.
std::vector<std::string> listPlainMidiNames() {
    std::vector<std::string> names;
    listMidiOutputNames(names);
    for (std::string& name : names) name = plainMidiName(name);
    return names;
}

size_t countOf(const std::vector<std::string>& names, const std::string& name) {
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

// One more look at the MIDI outputs while the device is being updated.
void lookAtMidiOutputs() {
    if (!trail.watching) return;
    trail.midiBaseline = lowerBaseline(trail.midiLeft, trail.midiBaseline, listPlainMidiNames());
}

void stopWatching() {
    // The flag is cleared with the close, so a second call does nothing.
    if (trail.watching) closeMidiOutputWatch();
    trail.watching = false;
}

// Up to deviceReturnLimit after "End", one look at most every midiOutputInterval.
void watchForReturn() {
    const auto activatedAt = trail.activatedAt.value_or(monotonicNow());
    // The limit runs from this call, while the time printed on success runs from the activation.
    const auto end = monotonicNow() + deviceReturnLimit;
    for (;;) {
        const auto lookedAt = monotonicNow();
        const std::vector<std::string> listed = listPlainMidiNames();
        // A name counts as back when it exceeds the lowest count seen so far. With a baseline of
        // 2, a look that finds 1 lowers it to 1, and a later 2 is then a return; against the old
        // baseline it would go unseen.
        if (const auto back = midiOutputBack(trail.midiLeft, trail.midiBaseline, listed)) {
            printErrorLine(deviceBackLine(*back, lookedAt - activatedAt));
            stopWatching();
            return;
        }
        trail.midiBaseline = lowerBaseline(trail.midiLeft, trail.midiBaseline, listed);
        // Tested after the look, so one last look is still made once the limit is reached.
        if (lookedAt >= end) break;
        const auto wakeAt = std::min(end, lookedAt + midiOutputInterval);
        // Read again because listing the outputs takes time. The wait is rounded up: a remainder
        // of 0.4 ms becomes 1 ms, where rounding down would give a wait of zero.
        const auto now = monotonicNow();
        if (wakeAt > now)
            awaitMidiOutputChange(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    }
    for (const std::string& line : deviceNotBackLines()) printErrorLine(line);
    noteUnitNotBack();
    stopWatching();
}

}  // namespace

std::vector<std::string> midiOutputsThatLeft(const std::vector<std::string>& before,
                                             const std::vector<std::string>& atDiscovery) {
    std::vector<std::string> left;
    for (const std::string& name : before) {
        // A repeated name is settled at its first occurrence. Before {A, A, B}, at discovery {A}:
        // the first A adds one A, the second is skipped, B adds one B, giving {A, B}. Without the
        // skip A would be added twice.
        if (std::find(left.begin(), left.end(), name) != left.end()) continue;
        const size_t listedBefore = countOf(before, name);
        const size_t listedAtDiscovery = countOf(atDiscovery, name);
        // A name listed more often than before adds nothing, as the loop does not start.
        for (size_t gone = listedAtDiscovery; gone < listedBefore; ++gone) left.push_back(name);
    }
    return left;
}

std::optional<std::string> midiOutputBack(const std::vector<std::string>& left,
                                          const std::vector<std::string>& baseline,
                                          const std::vector<std::string>& now) {
    // When several names are back at one look, the order of `left` decides which is given.
    for (const std::string& name : left)
        if (countOf(now, name) > countOf(baseline, name)) return name;
    return std::nullopt;
}

size_t midiOutputsBack(const std::vector<std::string>& left,
                       const std::vector<std::string>& baseline,
                       const std::vector<std::string>& now) {
    size_t back = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        const std::string& name = left[i];
        if (std::find(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(i), name) !=
            left.begin() + static_cast<std::ptrdiff_t>(i))
            continue;  // each name once
        const size_t listed = countOf(now, name);
        const size_t from = countOf(baseline, name);
        // The test keeps the unsigned subtraction from wrapping, and the cap keeps unrelated
        // outputs of the same name out: left {A, A}, baseline {A}, now four A gives 3 more,
        // counted as 2.
        if (listed > from) back += std::min(listed - from, countOf(left, name));
    }
    return back;
}

std::vector<std::string> lowerBaseline(const std::vector<std::string>& left,
                                       const std::vector<std::string>& baseline,
                                       const std::vector<std::string>& now) {
    // Counts only go down here; names of the baseline that are not in `left` stay as they are.
    std::vector<std::string> lowered = baseline;
    for (const std::string& name : left) {
        const size_t listedNow = countOf(now, name);
        while (countOf(lowered, name) > listedNow)
            lowered.erase(std::find(lowered.begin(), lowered.end(), name));
    }
    return lowered;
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

std::string describePort(const NamedPort& port) {
    return port.serial.empty() ? port.port : port.port + " (serial " + port.serial + ")";
}

// Expects at least one port; its caller checks that.
std::string moreDevicesLine(const std::vector<NamedPort>& ports) {
    std::string list;
    for (const NamedPort& port : ports) list += (list.empty() ? "" : ", ") + describePort(port);
    const bool one = ports.size() == 1;
    return std::to_string(ports.size()) +
           (one ? " more device switched to its update mode: "
                : " more devices switched to their update mode: ") +
           list +
           ". To update every unit, run otaflash -all. Running otaflash without -all would "
           "switch the updated device again.";
}

std::vector<std::string> otherUnitPorts(const std::vector<std::string>& newAtActivation,
                                        const std::vector<std::string>& newNow,
                                        const std::string& updatedPort) {
    std::vector<std::string> others;
    for (const std::string& port : newAtActivation)
        if (port != updatedPort && std::find(newNow.begin(), newNow.end(), port) != newNow.end())
            others.push_back(port);
    return others;
}

void noteBeforeTrigger(const PortsBeforeTrigger& ports) {
    // Comes first, since it closes a watch still open and empties the trail that the next lines
    // fill.
    forgetDeviceTrail();
    leftAtLastMessage.clear();
    trail.portsBefore = ports;
    trail.watching = openMidiOutputWatch();
    if (trail.watching) trail.midiBefore = listPlainMidiNames();
    // Starts at the full count, which noteMidiOutputsMeanwhile then lowers.
    trail.midiLowest = trail.midiBefore;
}

void noteMidiOutputsAtDiscovery() {
    if (!trail.watching) return;
    trail.midiAtDiscovery = listPlainMidiNames();
    trail.midiLeft = midiOutputsThatLeft(trail.midiBefore, trail.midiAtDiscovery);
    trail.midiBaseline = trail.midiAtDiscovery;
    // Copied out because the trail is emptied at the end of the run.
    leftAtLastMessage = trail.midiLeft;
    if (trail.midiLeft.empty()) stopWatching();  // nothing whose return could be seen
}

void noteUnitSwitchedEarlier() {
    forgetDeviceTrail();
    if (leftAtLastMessage.empty()) return;  // no return could be seen
    trail.watching = openMidiOutputWatch();
    if (!trail.watching) return;
    trail.midiLeft = leftAtLastMessage;
    // Taken now, not at the message: an earlier unit of the same name that is already back is part
    // of the baseline and is not taken for this one.
    trail.midiBaseline = listPlainMidiNames();
}

size_t midiOutputsLeftAtLastMessage() {
    return leftAtLastMessage.size();
}

void noteDeviceToUpdate() {
    trail.updatedPort = sDevice0;
    lookAtMidiOutputs();
}

void noteActivation() {
    trail.activatedAt = monotonicNow();
    // Listed as the device restarts, so that a port it opens later can be told from another
    // unit's.
    trail.newPortsAtActivation = portsNewSinceTrigger(trail.portsBefore);
    lookAtMidiOutputs();
}

void followDeviceAfterEnd() {
    if (trail.updatedPort) {
        const std::vector<std::string> newNow = portsNewSinceTrigger(trail.portsBefore);
        std::vector<NamedPort> others;
        // Without an activation the current list stands in for both, so new ports other than the
        // updated one are named.
        for (const std::string& port : otherUnitPorts(trail.newPortsAtActivation.value_or(newNow),
                                                      newNow, *trail.updatedPort))
            others.push_back({port, usbSerialNumber(port)});
        if (!others.empty()) printErrorLine(moreDevicesLine(others));
    }
    if (trail.watching && trail.activatedAt) watchForReturn();
    forgetDeviceTrail();
}

void noteMidiOutputsMeanwhile() {
    if (!trail.watching) return;
    // All names from before the message are lowered, as no discovery look has told which ones
    // left.
    trail.midiLowest = lowerBaseline(trail.midiBefore, trail.midiLowest, listPlainMidiNames());
}

std::optional<size_t> watchForUnitsBack(size_t activated) {
    // A last look before the comparison, so that outputs gone since the previous one count as
    // left. Before {A, A, A} with a lowest count of one A gives left {A, A}.
    noteMidiOutputsMeanwhile();
    const std::vector<std::string> left = midiOutputsThatLeft(trail.midiBefore, trail.midiLowest);
    if (!trail.watching || left.empty()) {
        stopWatching();
        return std::nullopt;
    }
    const auto end = monotonicNow() + deviceReturnLimit;
    size_t back = 0;
    for (;;) {
        const auto lookedAt = monotonicNow();
        const std::vector<std::string> listed = listPlainMidiNames();
        // Counted afresh at each look, not added up, so an output that stays listed is not counted
        // twice.
        back = midiOutputsBack(left, trail.midiLowest, listed);
        if (back >= activated || lookedAt >= end) break;
        trail.midiLowest = lowerBaseline(left, trail.midiLowest, listed);
        const auto wakeAt = std::min(end, lookedAt + midiOutputInterval);
        const auto now = monotonicNow();
        if (wakeAt > now)
            awaitMidiOutputChange(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    }
    stopWatching();
    // More outputs may return than units were activated; the cap lets the caller test for
    // equality.
    return std::min(back, activated);
}

void forgetDeviceTrail() {
    // Must precede the reset, which clears `watching`: the open watch would otherwise never be
    // closed.
    stopWatching();
    trail = {};
}
