#include <emscripten.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/follow_device.hpp"
#include "app/options.hpp"
#include "app/run_modes.hpp"
#include "app/startup.hpp"
#include "app/version.hpp"
#include "assets/support_image.hpp"
#include "common/console.hpp"
#include "common/file.hpp"
#include "firmware/app_image.hpp"
#include "link/image.hpp"
#include "link/port.hpp"

// The page's entry points (web/site/app.js). The page stays open between runs, so there
// is no idle loop after "End": each click of a run button is one run.

namespace {

// The run button and the -id field, read as the console reads -fn and -id.
OptionsResult readWebOptions(const char* fn, const char* id) {
    return readOptions({"otaflash", "-fn", fn, "-id", id});
}

// Each run starts from what a new console process starts from: nothing of the last run
// may reach the next (its image would be announced by the next probe, say).
void startAfresh() {
    fwd = {};
    fileID = 0;
    fLength = 0;
    fwFile = {};
    mode = 0;
    s0.reset();
    sDevice0.clear();
    sErr0 = 0;
    c0 = {};
    baudrate = 0;
}

}  // namespace

extern "C" {

// The console's message for a bad -id value ("invalid value ... for flag -id: ..."), or "".
EMSCRIPTEN_KEEPALIVE const char* otaflash_id_error(const char* id) {
    static std::string message;
    const OptionsResult result = readWebOptions("u", id);
    message = result.exitStatus >= 0 ? result.errorLines.front() : std::string();
    return message.c_str();
}

// The line the console prints on standard error about the chosen ./app.bin.
EMSCRIPTEN_KEEPALIVE const char* otaflash_describe_app_file() {
    static std::string line;
    std::vector<uint8_t> image;
    std::string error;
    line = readWholeFile("./app.bin", std::numeric_limits<uint32_t>::max(), image, error)
               ? describeAppImage("./app.bin", checkAppImage(image))
               : error;
    return line.c_str();
}

// The version of this build ("1.8.0"), for the page's report to support.
EMSCRIPTEN_KEEPALIVE const char* otaflash_version() {
    return projectVersion;
}

// 1 when this build carries a support image (run mode cu can send it), else 0.
EMSCRIPTEN_KEEPALIVE int otaflash_has_support_image() {
    return slibFile().empty() ? 0 : 1;
}

namespace {

int runOnce(const char* fn, const char* id, bool nextUnit) {
    OptionsResult options = readWebOptions(fn, id);
    if (options.exitStatus >= 0) return 2;
    options.options.nextUnit = nextUnit;
    startAfresh();
    printLine(versionLine);
    runSession(options.options);
    s0.reset();  // the device's port drains and is free again for the next run
    return 0;
}

}  // namespace

// One run from the banner to "End", as `otaflash -fn <fn> -id <id>` would print it;
// 2 (and nothing printed) for a bad -id.
EMSCRIPTEN_KEEPALIVE int otaflash_run(const char* fn, const char* id) {
    return runOnce(fn, id, false);
}

// The next unit: a run of mode u, with no update-mode message, on a unit that switched
// with an earlier run's message. The page lists it the ports that unit may be on.
EMSCRIPTEN_KEEPALIVE int otaflash_run_next_unit(const char* id) {
    return runOnce("u", id, true);
}

// How many MIDI outputs left with the last update-mode message: as many units switched.
EMSCRIPTEN_KEEPALIVE int otaflash_midi_outputs_left() {
    return static_cast<int>(midiOutputsLeftAtLastMessage());
}
}
