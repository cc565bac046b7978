#include "app/startup.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "app/all_units.hpp"
#include "app/follow_device.hpp"
#include "app/run_modes.hpp"
#include "app/run_outcome.hpp"
#include "app/version.hpp"
#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/ending.hpp"
#include "common/file.hpp"
#include "link/image.hpp"

bool runSession(const Options& options) {
    // The protocol carries the length in 32 bits: a longer file would go out truncated.
    std::string error;
    if (!readWholeFile("./app.bin", std::numeric_limits<uint32_t>::max(), fwFile, error)) {
        printLine(error);
        printLine("No app firmware, exit");
        return false;
    }
    fLength = static_cast<uint32_t>(fwFile.size());
    printLine("Found app firmware, length " + std::to_string(fLength));

    mode = options.m;
    fileID = options.id;
    forgetRunOutcome();
    if (options.nextUnit)
        runNextUnit();
    else
        runMode(options.fn, options.all);
    printLine("End");
    setEndingNote(nullptr);  // closing the tool now is its normal end: the report is complete
    // A terminal that has gone can no longer close the tool: a hang-up that came during
    // the run ends it now, and one from now on at once, the port given back first.
    endOnHangUpFromNow();
    // Standard error only: the report is complete.
    if (options.all)
        summarizeUnitsAfterEnd();
    else
        followDeviceAfterEnd();
    return true;
}

namespace {

bool appImageMissingWithoutExit = false;

}  // namespace

bool stoppedForWantOfAppImage() {
    return appImageMissingWithoutExit;
}

std::optional<int> runTool(int argc, char** argv) {
    printLine(versionLine);
    const Options options = parseOptions(argc, argv);
    if (!runSession(options)) {
        if (options.exit) return exitNoImage;
        appImageMissingWithoutExit = true;
        return 0;
    }
    if (options.exit) return runExitStatus();
    return std::nullopt;
}

void idleForEver() {
    for (;;) sleepFor(std::chrono::seconds(1));  // stay until the user closes the window
}
