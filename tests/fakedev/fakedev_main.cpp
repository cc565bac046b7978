// otaflash-fakedev: the simulated device as a program of its own. It prints the path of
// its port on standard output each time the port appears, and serves until SIGINT or
// SIGTERM. With --jack it is the whole device, switched by MIDI, and says on standard
// error what it does.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.hpp"
#include "tests/fakedev/fake_device.hpp"

namespace {

// Printed on standard error, both for --help and after a bad command line, so standard output
// carries nothing but port paths. The defaults in brackets are plain text, not taken from the
// option structures: a default changed there must be changed here too.
constexpr std::string_view usage =
    "usage: otaflash-fakedev [options]\n"
    "Serves a simulated device on a pseudo-terminal; prints the port's path each time the\n"
    "port appears, and serves until SIGINT or SIGTERM. Without --jack the device is in its\n"
    "update mode from the start, its port present.\n"
    "The whole device:\n"
    "  --jack SERVER       a MIDI instrument on the running JACK server SERVER: the update-\n"
    "                      mode message on its MIDI input switches it to its update mode;\n"
    "                      activating the app image (file 0) reboots it to normal mode\n"
    "  --always-present    the port exists from the start and is read only in update mode\n"
    "                      (default: the port appears after the switch, goes at the reboot)\n"
    "  --attach-delay MS   from the switch to the port's appearance (1500)\n"
    "  --reboot-time MS    from the activation back to normal mode (1000)\n"
    "  --keep-midi         keep the MIDI input in update mode, as a composite device does\n"
    "                      (default: it goes at the switch, as a USB device re-enumerating\n"
    "                      loses it, and comes back under the same name after the reboot)\n"
    "  --port-file PATH    keep the port's path in this port list while the port exists\n"
    "                      (the file OTAFLASH_TEST_PORTS names for otaflash-testbed)\n"
    "  --listed-as WORDS   what the port list says of the port after its path, e.g.\n"
    "                      \"usb 303a\" (the device's own USB port; see otaflash-testbed)\n"
    "  --serial TEXT       the USB serial number the port list gives (with --listed-as usb)\n"
    "Several units:\n"
    "  --units N           N devices with the same options, side by side: unit K's MIDI\n"
    "                      client is otaflash-fakedev-K, its port its own, and its USB serial\n"
    "                      number F4:12:FA:00:00:KK (KK in hex); each port's path is printed\n"
    "                      as it appears\n"
    "Flash timing:\n"
    "  --erase-per-mib MS  answer the wipe after erasing the announced image at MS per MiB (0)\n"
    "  --write-latency MS  answer each data frame MS milliseconds late (0)\n"
    "Answers and faults:\n"
    "  --set-reply N       answer a set frame with N bytes (24)\n"
    "  --wipe-reply N      answer a wipe frame with N bytes (11)\n"
    "  --data-reply N      answer a data frame with N bytes (18)\n"
    "  --activate-reply N  answer an activate frame with N bytes (0)\n"
    "  --split N           send an answer longer than N bytes as N bytes, a pause, the rest\n"
    "  --split-pause MS    the pause of --split (1500)\n"
    "  --silent            never answer\n"
    "  --silent-from K     answer nothing once data frame K (counted from 0) came\n"
    "  --silent-at K       answer nothing to data frame K alone (counted from 0 over the\n"
    "                      device's life): the update stalls once, a new one goes through\n"
    "  --wipe-delay MS     answer the wipe MS milliseconds late\n"
    "  --vanish-at K       close the port when data frame K (counted from 0) comes\n"
    "  --vanish-at-wipe    close the port when the wipe frame comes\n"
    "  --jam-at K          take no more data once data frame K (counted from 0) came\n"
    "  --restart-at-activation MS\n"
    "                      without --jack: activating the app image hangs the port up, and\n"
    "                      a new one appears MS milliseconds later, in update mode again\n"
    "  --wine              for a tool under Wine: canonical mode, 04 04 after every answer\n"
    "  --link PATH         make PATH a symbolic link to the port while serving\n"
    "  --save DIR          write every complete image to DIR/image-<file id>.bin\n"
    "  --log               one line per frame (and ignored MIDI message) on standard error";

// Succeeds only when the whole text is one unsigned decimal number. For "15ms" from_chars stops at
// the "m", so end is not the end of the text and the result is false. A sign, a leading space, an
// empty text or a number beyond 64 bits fails as well.
bool parseNumber(std::string_view text, uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Pads with zeros to four upper-case digits, so 0x1F gives "001F". A 16-bit value never needs more
// than four, which with the closing zero fits the buffer.
std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Builds the text of one --log line from the parsed fields of a frame; the time in front of it is
// added by logLine in main.
std::string describe(const FakeFrame& frame) {
    std::string line;
    // The command is cast without a check, so a value that matches none of the four cases is
    // possible. It ends in the default branch, which gives just the frame's size.
    switch (static_cast<FakeCommand>(frame.command)) {
        case FakeCommand::set:
            line = "set file " + std::to_string(frame.fileId) + " length " +
                   std::to_string(frame.imageLength) + " crc " + hex4(frame.imageCrc) + " chunk " +
                   std::to_string(frame.chunkSize);
            break;
        case FakeCommand::wipe:
            line = "wipe file " + std::to_string(frame.fileId);
            break;
        case FakeCommand::activate:
            line = "activate file " + std::to_string(frame.fileId);
            break;
        case FakeCommand::data:
            line = "data file " + std::to_string(frame.fileId) + " offset " +
                   std::to_string(frame.offset) + " length " + std::to_string(frame.dataLength);
            break;
        default:
            line = std::to_string(frame.bytes.size()) + " bytes";
    }
    // An invalid frame keeps the fields read from it and gets the reason appended, so the log
    // shows both what came and why it was refused.
    return frame.valid ? line : line + " INVALID: " + frame.problem;
}

}  // namespace

int main(int argc, char** argv) {
    FakeDeviceOptions options;
    // Filled apart from options and copied into options.midi only when --jack was given, because
    // the mere presence of options.midi is what later code tests for a MIDI side.
    FakeMidiSide midi;
    bool wholeDevice = false;
    // Remembers that an option was seen which makes sense only with --jack. The check waits until
    // all arguments are read, so --keep-midi may stand before --jack.
    bool midiOptionGiven = false;
    std::string linkPath;
    std::string saveDir;
    // Kept apart from the port list fields until the units are built: --listed-as overwrites those
    // fields, and a serial number appended early would be lost if --serial came first.
    std::string serial;
    uint64_t units = 1;
    bool log = false;

    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Reads the argument after the flag and steps over it only if it is a number. With
        // "--split 10", i moves on to "10" and the loop's own increment then reaches the next
        // flag. On failure i stays where it is.
        const auto number = [&](uint64_t& value) {
            if (i + 1 < argc && parseNumber(argv[i + 1], value)) {
                ++i;
                return true;
            }
            return false;
        };
        // Takes the next argument as it stands, even if it begins with dashes; it fails only when
        // there is none.
        const auto text = [&](std::string& value) {
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // Fresh for every argument. The branches below store it before ok is looked at, but a
        // failed parse ends the program at the bottom of the same pass, so a half-read value never
        // reaches a device.
        uint64_t value = 0;
        bool ok = true;
        // Ends the program at once with status 0; arguments after it are not looked at.
        if (flag == "--help" || flag == "-h") {
            printErrorLine(usage);
            return 0;
        } else if (flag == "--set-reply") {
            ok = number(value);
            options.setReply = value;
        } else if (flag == "--wipe-reply") {
            ok = number(value);
            options.wipeReply = value;
        } else if (flag == "--data-reply") {
            ok = number(value);
            options.dataReply = value;
        } else if (flag == "--activate-reply") {
            ok = number(value);
            options.activateReply = value;
        } else if (flag == "--split") {
            ok = number(value);
            options.splitAt = value;
        } else if (flag == "--split-pause") {
            ok = number(value);
            options.splitPause = std::chrono::milliseconds(value);
        } else if (flag == "--silent") {
            options.silent = true;
        } else if (flag == "--silent-from") {
            ok = number(value);
            options.silentFromFrame = static_cast<uint32_t>(value);
        } else if (flag == "--silent-at") {
            ok = number(value);
            options.silentAtFrame = static_cast<uint32_t>(value);
        } else if (flag == "--wipe-delay") {
            ok = number(value);
            options.wipeDelay = std::chrono::milliseconds(value);
        } else if (flag == "--vanish-at") {
            ok = number(value);
            options.vanishAtFrame = static_cast<uint32_t>(value);
        } else if (flag == "--vanish-at-wipe") {
            options.vanishAtWipe = true;
        } else if (flag == "--jam-at") {
            ok = number(value);
            options.jamAtFrame = static_cast<uint32_t>(value);
        } else if (flag == "--restart-at-activation") {
            ok = number(value);
            options.restartAtActivation = std::chrono::milliseconds(value);
        } else if (flag == "--wine") {
            options.wine = true;
        } else if (flag == "--jack") {
            ok = text(midi.jackServer);
            wholeDevice = true;
        } else if (flag == "--always-present") {
            midi.attach = FakeAttach::alwaysPresent;
            midiOptionGiven = true;
        } else if (flag == "--keep-midi") {
            midi.keepMidi = true;
            midiOptionGiven = true;
        } else if (flag == "--attach-delay") {
            ok = number(value);
            midi.attachDelay = std::chrono::milliseconds(value);
            midiOptionGiven = true;
        } else if (flag == "--reboot-time") {
            ok = number(value);
            midi.rebootTime = std::chrono::milliseconds(value);
            midiOptionGiven = true;
        } else if (flag == "--port-file") {
            ok = text(options.portFile);
        } else if (flag == "--listed-as") {
            ok = text(options.portFileFields);
            // The fields of the port list are separated by tabs, while the command line gives them
            // as words: "usb 303a" becomes "usb", a tab, "303a".
            std::replace(options.portFileFields.begin(), options.portFileFields.end(), ' ', '\t');
        } else if (flag == "--serial") {
            ok = text(serial);
        } else if (flag == "--units") {
            // Parsed straight into units, then held to 1 to 64. Zero would leave nothing to serve,
            // and the upper bound keeps the unit number within the two hex digits of its serial
            // number (64 is 40).
            ok = number(units) && units >= 1 && units <= 64;
        } else if (flag == "--erase-per-mib") {
            ok = number(value);
            options.erasePerMiB = std::chrono::milliseconds(value);
        } else if (flag == "--write-latency") {
            ok = number(value);
            options.writeLatency = std::chrono::milliseconds(value);
        } else if (flag == "--link") {
            ok = text(linkPath);
        } else if (flag == "--save") {
            ok = text(saveDir);
        } else if (flag == "--log") {
            log = true;
        } else {
            ok = false;
        }
        // Unknown flags, missing values and values out of range all meet here. Status 2 means a
        // wrong command line; failures while starting give 1.
        if (!ok) {
            printErrorLine("otaflash-fakedev: bad option or value: " + std::string(flag));
            printErrorLine(usage);
            return 2;
        }
    }

    if (midiOptionGiven && !wholeDevice) {
        printErrorLine(
            "otaflash-fakedev: --always-present, --keep-midi, --attach-delay and --reboot-time "
            "need "
            "--jack");
        printErrorLine(usage);
        return 2;
    }
    if (wholeDevice) options.midi = midi;

    // Every line on standard error starts with the milliseconds since the start.
    const auto start = std::chrono::steady_clock::now();
    // Holds start by value, so the callbacks can carry copies of it. The caller passes the time: a
    // frame is logged with the moment stored in it, not the moment its line is printed.
    const auto logLine = [start](std::chrono::steady_clock::time_point at,
                                 const std::string& text) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - start);
        printErrorLine(std::to_string(ms.count()) + " ms " + text);
    };
    // Without --log the callback stays unset and no frame is described.
    if (log)
        options.onFrame = [logLine](const FakeFrame& frame) { logLine(frame.at, describe(frame)); };

    // The whole device tells what it does; the device without a MIDI side only its
    // problems, so that its log holds frames alone.
    bool linkFailed = false;
    // Refers to locals of main such as linkPath and linkFailed. That holds because the devices
    // live inside the try block below and are destroyed before these locals are.
    options.onEvent = [&, logLine](const FakeEvent& event) {
        // Problems are shown in every case, other events only with --jack, and ignored MIDI
        // messages only with --jack and --log together.
        const bool show = event.kind == FakeEvent::Kind::problem ||
                          (wholeDevice && (event.kind != FakeEvent::Kind::midiIgnored || log));
        if (show) logLine(std::chrono::steady_clock::now(), event.text);
        if (event.kind == FakeEvent::Kind::portAppeared) {
            if (!linkPath.empty()) {
                ::unlink(linkPath.c_str());
                // symlink refuses a path that exists, so the link of an earlier appearance, or one
                // left by an earlier run, has to be removed first.
                if (::symlink(event.path.c_str(), linkPath.c_str()) != 0) {
                    printErrorLine("otaflash-fakedev: cannot link " + linkPath + ": " +
                                   std::strerror(errno));
                    // Looked at once, after the devices are built, where it ends the program with
                    // status 1. A failure at a later appearance is only reported.
                    linkFailed = true;
                }
            }
            // Comes after the link is made, so a script that waits for this line can open the port
            // by either path.
            printLine(event.path);
        } else if (event.kind == FakeEvent::Kind::portGone && !linkPath.empty()) {
            ::unlink(linkPath.c_str());
        }
    };
    if (!saveDir.empty()) {
        // A later image with the same file id replaces the earlier one. The directory must exist
        // already, since opening a file does not create it; the stream then fails and the message
        // below is printed.
        options.onImage = [saveDir](uint8_t fileId, const std::vector<uint8_t>& image) {
            const std::string path = saveDir + "/image-" + std::to_string(fileId) + ".bin";
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data()),
                      static_cast<std::streamsize>(image.size()));
            if (!out) printErrorLine("otaflash-fakedev: cannot write " + path);
        };
    }

    // The signals are taken by sigwait below; the serving thread must not get them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must run before any device is built: a new thread inherits the signal mask of the thread
    // that creates it. A signal that comes during the start stays pending, and sigwait takes it at
    // once.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        // Each unit: its own MIDI client name and USB serial number, the same options.
        std::vector<std::unique_ptr<FakeDevice>> devices;
        // Counts from 1, so that the number matches the K of the usage text.
        for (uint64_t unit = 1; unit <= units; ++unit) {
            FakeDeviceOptions unitOptions = options;
            std::string unitSerial = serial;
            // A single unit keeps the plain client name, the serial number from --serial, if any,
            // and the save directory itself. The changes below apply only when units have to be
            // told apart.
            if (units > 1) {
                char text[32];
                // Replaces whatever --serial gave, since units must not share a number: unit 10
                // gets F4:12:FA:00:00:0A.
                std::snprintf(text, sizeof text, "F4:12:FA:00:00:%02X",
                              static_cast<unsigned>(unit));
                unitSerial = text;
                if (unitOptions.midi) unitOptions.midi->clientName += "-" + std::to_string(unit);
                // A serial number is listed only behind other fields, so without --listed-as the
                // units get these; otherwise their numbers would not show in the port list.
                if (unitOptions.portFileFields.empty()) unitOptions.portFileFields = "usb\t303a";
                // With the shared callback, all units would write the same image-0.bin. Here unit
                // 3 writes DIR/unit-3/image-0.bin, and its directory is created when an image
                // arrives.
                if (!saveDir.empty())
                    unitOptions.onImage = [dir = saveDir + "/unit-" + std::to_string(unit)](
                                              uint8_t fileId, const std::vector<uint8_t>& image) {
                        std::filesystem::create_directories(dir);
                        std::ofstream(dir + "/image-" + std::to_string(fileId) + ".bin",
                                      std::ios::binary | std::ios::trunc)
                            .write(reinterpret_cast<const char*>(image.data()),
                                   static_cast<std::streamsize>(image.size()));
                    };
            }
            // The serial number becomes the last field, after a tab. Given without --listed-as,
            // --serial has no effect on a single unit.
            if (!unitSerial.empty() && !unitOptions.portFileFields.empty())
                unitOptions.portFileFields += "\t" + unitSerial;
            // The vector holds pointers, so a device stays at its address while later units are
            // added.
            devices.push_back(std::make_unique<FakeDevice>(std::move(unitOptions)));
            if (wholeDevice)
                logLine(std::chrono::steady_clock::now(),
                        "normal mode: MIDI input " + devices.back()->midiPortName() +
                            " on JACK server " + midi.jackServer +
                            ", waiting for the update-mode message");
        }
        if (linkFailed) return 1;
        int signal = 0;
        // The main thread sleeps here while the devices serve. Either signal wakes it, and leaving
        // the block destroys the devices before the program returns 0.
        sigwait(&stopSignals, &signal);
    } catch (const std::exception& error) {
        // Reached when building a unit throws. Units built before it have already been destroyed
        // with the vector, so one failed unit ends the whole run.
        printErrorLine(std::string("otaflash-fakedev: ") + error.what());
        return 1;
    }
    return 0;
}
