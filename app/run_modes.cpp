#include "app/run_modes.hpp"

#include <chrono>

#include "app/all_units.hpp"
#include "app/follow_device.hpp"
#include "app/run_hints.hpp"
#include "app/run_outcome.hpp"
#include "app/update.hpp"
#include "assets/support_image.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "discovery/find_device.hpp"
#include "discovery/new_ports.hpp"
#include "firmware/app_image.hpp"
#include "trigger/midi_trigger.hpp"

std::vector<uint8_t> fwFile;
int64_t mode = 0;

namespace {

using namespace std::chrono_literals;

constexpr int64_t appFileId = 0;
constexpr int64_t supportFileId = 2;

// Both triggers: the device may miss the first while it is busy.
void triggerTwice() {
    otaEnable();
    sleepFor(1s);
    otaEnable();
}

// Says which firmware is about to go out, or why it does not look like one, before the
// minutes of triggering and probing. Standard error only, and the update goes on either
// way: some devices take other images, and the device decides.
void describeImage(std::string_view subject, std::span<const uint8_t> image) {
    printErrorLine(describeAppImage(subject, checkAppImage(image)));
}

// Discovery; when it finds no device, says why beside the report.
bool findDevice(const PortsBeforeTrigger& before, std::chrono::nanoseconds retryUntil) {
    if (findDeviceWin(before, retryUntil)) {
        noteUnitAnswered();
        return true;
    }
    explainNoDevice();
    return false;
}

// One image on the current port; a stop is the unit's outcome.
bool sendImage(std::span<const uint8_t> image, int64_t fileId) {
    if (updateImage(image, fileId)) return true;
    noteUnitStopped();
    return false;
}

// What the device that discovery found gets, once it answered; a unit of -all gets the
// same on its own thread.
bool updateApp() {
    printLine("Fw update");
    return sendImage(fwFile, appFileId);
}

bool updateSupportAndApp() {
    printLine("Slib update");
    if (!sendImage(slibFile(), supportFileId)) return false;  // never follow a failed image
    sleepFor(1s);
    return updateApp();
}

void runProbe() {
    otaEnable();
    findDevice({}, monotonicNow());
}

// The waits after the messages end early once the device's serial port has appeared
// (waitForNewPort): a device whose port never appears costs what it always did.
void runAppUpdate() {
    describeImage("./app.bin", fwFile);
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    noteBeforeTrigger(before);
    triggerTwice();
    const auto waitEnd = waitForNewPort(before, 6s);
    noteMidiOutputsAtDiscovery();
    if (!findDevice(before, waitEnd)) return;
    noteDeviceToUpdate();
    if (updateApp()) noteActivation();
}

void runUpdateModeCheck() {
    printLine("切换到测试模式");
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    triggerTwice();
    const auto waitEnd = waitForNewPort(before, 3s);
    printLine(findDevice(before, waitEnd) ? "切换到测试模式成功" : "切换到测试模式失败");
    sleepFor(3s);
}

void runSupportAndAppUpdate() {
    if (slibFile().empty()) {
        printLine("This build of otaflash carries no support image: nothing was sent");
        noteNothingToSend();
        return;
    }
    describeImage("./app.bin", fwFile);
    describeImage("support image", slibFile());
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    noteBeforeTrigger(before);
    otaEnable();
    const auto waitEnd = waitForNewPort(before, 6s);
    noteMidiOutputsAtDiscovery();
    if (!findDevice(before, waitEnd)) return;
    noteDeviceToUpdate();
    if (updateSupportAndApp()) noteActivation();
}

// What the other run modes give every unit once it answered, on its own thread.
bool answerAlone() {
    return true;
}

bool sayUpdateModeReached() {
    printLine("切换到测试模式成功");
    return true;
}

void runProbeOnAll() {
    if (runOnAllUnits({false, 0ms, answerAlone, false}) == 0) explainNoDevice();
}

void runAppUpdateOnAll() {
    describeImage("./app.bin", fwFile);
    if (runOnAllUnits({true, 7s, updateApp, true}) == 0) explainNoDevice();
}

void runUpdateModeCheckOnAll() {
    printLine("切换到测试模式");
    if (runOnAllUnits({true, 4s, sayUpdateModeReached, false}) == 0) {
        printLine("切换到测试模式失败");
        explainNoDevice();
    }
    sleepFor(3s);
}

void runSupportAndAppUpdateOnAll() {
    if (slibFile().empty()) return runSupportAndAppUpdate();  // says that nothing was sent
    describeImage("./app.bin", fwFile);
    describeImage("support image", slibFile());
    if (runOnAllUnits({false, 6s, updateSupportAndApp, true}) == 0) explainNoDevice();
}

struct RunMode {
    std::string_view name;
    void (*run)();
    void (*runOnAll)();
};

constexpr RunMode runModes[] = {
    {"t", runProbe, runProbeOnAll},
    {"u", runAppUpdate, runAppUpdateOnAll},
    {"bl", runUpdateModeCheck, runUpdateModeCheckOnAll},
    {"cu", runSupportAndAppUpdate, runSupportAndAppUpdateOnAll},
};

}  // namespace

void runNextUnit() {
    describeImage("./app.bin", fwFile);
    noteUnitSwitchedEarlier();
    if (!findDevice({}, monotonicNow())) return;
    noteDeviceToUpdate();
    if (updateApp()) noteActivation();
}

void runMode(std::string_view fn, bool all) {
    for (const RunMode& candidate : runModes)
        if (candidate.name == fn) return all ? candidate.runOnAll() : candidate.run();
    explainUnknownRunMode(fn);
    noteNoRunMode();
}
