#include "app/run_modes.hpp"

#include <chrono>

#include "app/follow_device.hpp"
#include "app/run_hints.hpp"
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
bool findDevice() {
    if (findDeviceWin()) return true;
    explainNoDevice();
    return false;
}

void runProbe() {
    otaEnable();
    findDevice();
}

// The waits after the messages end early once the device's serial port has appeared
// (waitForNewPort): a device whose port never appears costs what it always did.
void runAppUpdate() {
    describeImage("./app.bin", fwFile);
    noteBeforeTrigger();
    triggerTwice();
    waitForNewPort(6s);
    noteMidiOutputsAtDiscovery();
    if (!findDevice()) return;
    noteDeviceToUpdate();
    printLine("Fw update");
    if (updateImage(fwFile, appFileId)) noteActivation();
}

void runUpdateModeCheck() {
    printLine("切换到测试模式");
    notePortsBeforeTrigger();
    triggerTwice();
    waitForNewPort(3s);
    printLine(findDevice() ? "切换到测试模式成功" : "切换到测试模式失败");
    sleepFor(3s);
}

void runSupportAndAppUpdate() {
    if (slibFile().empty()) {
        printLine("This build of otaflash carries no support image: nothing was sent");
        return;
    }
    describeImage("./app.bin", fwFile);
    describeImage("support image", slibFile());
    noteBeforeTrigger();
    otaEnable();
    waitForNewPort(6s);
    noteMidiOutputsAtDiscovery();
    if (!findDevice()) return;
    noteDeviceToUpdate();
    printLine("Slib update");
    if (!updateImage(slibFile(), supportFileId)) return;  // never follow a failed image
    sleepFor(1s);
    printLine("Fw update");
    if (updateImage(fwFile, appFileId)) noteActivation();
}

struct RunMode {
    std::string_view name;
    void (*run)();
};

constexpr RunMode runModes[] = {
    {"t", runProbe},
    {"u", runAppUpdate},
    {"bl", runUpdateModeCheck},
    {"cu", runSupportAndAppUpdate},
};

}  // namespace

void runMode(std::string_view fn) {
    for (const RunMode& candidate : runModes)
        if (candidate.name == fn) return candidate.run();
    explainUnknownRunMode(fn);
}
