#include "app/all_units.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/follow_device.hpp"
#include "app/run_outcome.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "discovery/find_device.hpp"
#include "discovery/new_ports.hpp"
#include "discovery/port_list.hpp"
#include "link/image.hpp"
#include "link/port.hpp"
#include "link/serial.hpp"
#include "trigger/midi_trigger.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

enum class UnitResult { answered, updated, stopped };

struct Unit {
    NamedPort port;
    UnitResult result = UnitResult::answered;
    std::string stopLine;  // the report's "Update stopped: ..." line
};

// A port that did not answer: its lines, and when its last probe began.
struct NotAUnit {
    size_t probedAs = 0;
    HeldLines lines;
};

// What the units' threads share, under `lock`.
struct Bench {
    std::mutex lock;
    std::vector<Unit> units;
    std::vector<NotAUnit> notUnits;
    size_t probes = 0;
    // The ports of the units, kept open as a single run keeps its device's port.
    std::vector<std::unique_ptr<SerialPort>> keptPorts;
    bool updates = false;
};

Bench bench;

// What a unit's thread starts from: the main thread's current image, which the probe
// announces (the -id value, the length of ./app.bin).
struct ImageAtStart {
    int64_t fileId;
    uint32_t length;
};

// One port: probed, tried again while it may still open (a new port, until the
// bound), and when it answers, updated. Runs on a thread of its own.
void serveUnit(const std::string& name, bool isNew, nanoseconds bound, ImageAtStart image,
               const AllUnitsPlan& plan) {
    fileID = image.fileId;
    fLength = image.length;
    HeldLines report;
    report.errorsToo = true;  // the hints of a try that is replaced go with it
    holdLines(&report);
    size_t probedAs = 0;
    bool answered = false;
    for (;;) {
        report.lines.clear();
        {
            const std::lock_guard guard(bench.lock);
            probedAs = bench.probes++;
        }
        answered = probePort(name);
        if (answered || !isNew || sErr0 == 0 || !openErrorMayPass(sErr0) ||
            monotonicNow() + portListInterval >= bound)
            break;
        sleepFor(portListInterval);
    }
    if (!answered) {
        holdLines(nullptr);
        const std::lock_guard guard(bench.lock);
        bench.notUnits.push_back({probedAs, std::move(report)});
        return;
    }

    noteUnitAnswered();
    Unit unit{{name, usbSerialNumber(name)}, UnitResult::answered, {}};
    setConsoleTag(name);
    report.errorsToo = false;  // the unit's progress goes out as it comes
    printErrorLine(unit.port.serial.empty() ? "answered" : "answered, serial " + unit.port.serial);
    const bool done = plan.work();
    if (plan.updates) unit.result = done ? UnitResult::updated : UnitResult::stopped;
    for (const auto& [stream, text] : report.lines)
        if (stream == ConsoleStream::out && text.starts_with("Update stopped: "))
            unit.stopLine = text;
    printErrorLine(unit.result == UnitResult::stopped ? "stopped"
                   : plan.updates                     ? "updated"
                                                      : "answered");
    setConsoleTag({});
    holdLines(nullptr);
    report.lines.insert(report.lines.begin(),
                        {ConsoleStream::out, "Unit " + describePort(unit.port)});
    writeHeldLines(report);

    const std::lock_guard guard(bench.lock);
    bench.units.push_back(std::move(unit));
    bench.keptPorts.push_back(std::move(s0));
}

// The ports of `listed` that were listed before the message too.
std::vector<std::string> portsAlsoIn(const std::vector<std::string>& listed,
                                     const std::vector<std::string>& before) {
    return portsNotIn(listed, portsNotIn(listed, before));
}

// The ports listed now, or none when the list cannot be read.
std::vector<std::string> listedPorts() {
    std::vector<std::string> ports;
    std::string error;
    if (!listSerialPorts(ports, error)) return {};
    return ports;
}

std::string unitLine(const Unit& unit, const std::string& back) {
    std::string line = describePort(unit.port) + ": ";
    switch (unit.result) {
        case UnitResult::answered:
            return line + "answered.";
        case UnitResult::updated:
            return line + "updated" + back + ".";
        case UnitResult::stopped:
            return line + "stopped. " +
                   (unit.stopLine.empty() ? std::string("The update did not finish.")
                                          : unit.stopLine + ".");
    }
    return line;
}

}  // namespace

size_t runOnAllUnits(const AllUnitsPlan& plan) {
    forgetUnits();
    bench.updates = plan.updates;
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    if (plan.updates) noteBeforeTrigger(before);
    const ImageAtStart image{fileID, fLength};

    const nanoseconds firstMessageAt = monotonicNow();
    otaEnable();
    const nanoseconds bound = firstMessageAt + plan.waitBound;
    bool secondSent = !plan.triggerTwice;

    std::vector<std::thread> workers;
    std::vector<std::string> started;
    const auto startWorker = [&](const std::string& name, bool isNew) {
        if (std::find(started.begin(), started.end(), name) != started.end()) return;
        started.push_back(name);
        workers.emplace_back(serveUnit, name, isNew, bound, image, std::cref(plan));
    };
    // The ports listed before the message go when a plain run would begin its discovery:
    // a moment after the first new port, or at the bound.
    bool oldPortsStarted = false;
    const auto startOldPorts = [&](const std::vector<std::string>& listed) {
        oldPortsStarted = true;
        for (const std::string& name : listed) startWorker(name, !before.noted);
    };

    std::map<std::string, nanoseconds> firstSeen;
    for (;;) {
        const nanoseconds lookedAt = monotonicNow();
        if (!secondSent && lookedAt >= firstMessageAt + 1s) {
            otaEnable();
            secondSent = true;
            continue;
        }
        if (lookedAt >= bound && secondSent) break;
        const std::vector<std::string> listed = listedPorts();
        std::map<std::string, nanoseconds> seen;
        for (const std::string& name : portsNotIn(listed, before.ports)) {
            const auto earlier = firstSeen.find(name);
            seen[name] = earlier == firstSeen.end() ? lookedAt : earlier->second;
        }
        firstSeen = std::move(seen);
        bool settled = false;
        for (const auto& [name, since] : firstSeen) {
            if (lookedAt - since < newPortSettleTime) continue;
            settled = true;
            if (before.noted) startWorker(name, true);
        }
        if (settled && !oldPortsStarted && before.noted && secondSent)
            startOldPorts(portsAlsoIn(listed, before.ports));
        noteMidiOutputsMeanwhile();
        const nanoseconds wakeAt =
            std::min(secondSent ? bound : firstMessageAt + 1s, lookedAt + portListInterval);
        const nanoseconds now = monotonicNow();
        if (wakeAt > now)
            awaitPortListChange(std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now));
    }
    // At the bound every port listed is tried, as a plain run's discovery tries them.
    std::vector<std::string> listed;
    std::string error;
    if (!listSerialPorts(listed, error)) exitWithDatedError(error);
    if (!oldPortsStarted) startOldPorts(before.noted ? portsAlsoIn(listed, before.ports) : listed);
    for (const std::string& name : portsNotIn(listed, before.ports)) startWorker(name, true);

    for (std::thread& worker : workers) worker.join();

    std::sort(bench.notUnits.begin(), bench.notUnits.end(),
              [](const NotAUnit& a, const NotAUnit& b) { return a.probedAs < b.probedAs; });
    for (const NotAUnit& port : bench.notUnits) writeHeldLines(port.lines);
    return bench.units.size();
}

void summarizeUnitsAfterEnd() {
    size_t updated = 0;
    for (const Unit& unit : bench.units)
        if (unit.result == UnitResult::updated) ++updated;
    std::string back;
    std::vector<std::string> after;
    if (bench.updates && updated > 0) {
        const std::optional<size_t> returned = watchForUnitsBack(updated);
        if (!returned) {
            back = ", its return cannot be seen (no MIDI output left the computer's list)";
        } else if (*returned == updated) {
            back = ", back as a MIDI instrument";
        } else {
            noteUnitNotBack();
            // Units of the same name cannot be told apart: only the count is known.
            if (*returned == 0)
                back = ", not back as a MIDI instrument within " +
                       std::to_string(deviceReturnLimit.count()) + " s";
            if (*returned > 0)
                after.push_back(std::to_string(*returned) + " of the " + std::to_string(updated) +
                                " updated units came back as MIDI instruments within " +
                                std::to_string(deviceReturnLimit.count()) + " s.");
            after.push_back(
                "A unit that has not come back: unplug it and plug it in again. If it still does "
                "not start as an instrument, run otaflash -all again.");
        }
    }
    forgetDeviceTrail();
    printErrorLine(bench.updates ? std::to_string(updated) + " of " +
                                       std::to_string(bench.units.size()) + " units updated."
                                 : std::to_string(bench.units.size()) + " units answered.");
    bool stopped = false;
    for (const Unit& unit : bench.units) {
        printErrorLine(unitLine(unit, back));
        stopped = stopped || unit.result == UnitResult::stopped;
    }
    for (const std::string& line : after) printErrorLine(line);
    if (stopped)
        printErrorLine(
            "A unit that stopped waits in its update mode with the firmware it had: run "
            "otaflash -all again to update it.");
}

void forgetUnits() {
    const std::lock_guard guard(bench.lock);
    bench.units.clear();
    bench.notUnits.clear();
    bench.probes = 0;
    bench.updates = false;
}
