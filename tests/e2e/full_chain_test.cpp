// Whole runs of the test bed against the whole device, as a real update goes: the tool's
// MIDI message travels through a private JACK server to the device's MIDI input, the
// device switches (its MIDI input goes, as a re-enumerating USB device's does) and its
// serial port shows up in the test bed's port list a moment later, it erases and writes
// the image, and it reboots after activating it, its MIDI input back. The tool goes on
// as soon as the port has appeared, and says on standard error when the device is back.
// Only one private JACK server runs at a time, so these wait for each other.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/support_image.hpp"
#include "link/crc.hpp"
#include "tests/e2e/run_report.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/held_terminal.hpp"
#include "tests/trigger/jack_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::ChildProcess;

constexpr auto runTimeout = 90s;
const Bytes updateMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                             'a',  't', 'e', 'A', 'p', 'p', 0xF7};
// What the tool says once when ALSA cannot start (the tests hide any ALSA sequencer of
// the machine, so that the private JACK server is the MIDI system).
const std::string usingJack = "No ALSA MIDI sequencer here: using JACK.";

// The tool's processor time so far (user and system), from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // after the command name
    std::string field;
    for (int i = 3; i <= 13; ++i) fields >> field;  // state .. cmajflt
    long long user = 0;
    long long system = 0;
    fields >> user >> system;
    return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::string backLinePattern(const std::string& midiName) {
    return "The device is back as a MIDI instrument: " + midiName + " (";
}

Lines withoutBlankLines(const Lines& lines) {
    Lines text;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(text),
                 [](const std::string& line) { return !line.empty(); });
    return text;
}

class FullChain : public testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<JackServer>(uniqueJackServerName());
        ASSERT_TRUE(server_->waitUntilReady(10s)) << "jackd did not start:\n" << server_->log();
        testsupport::writeFile(dir_ / "ports", "");  // no serial port until the device's
    }

    void TearDown() override {
        if (HasFailure()) describeTheChain();
        closeTool();
        device_.reset();
        server_.reset();
    }

    // What each link of the chain did, for a failed test.
    void describeTheChain() const {
        std::string text;
        if (tool_)
            text += "tool's standard output:\n" + tool_->stdoutText() + "tool's standard error:\n" +
                    tool_->stderrText();
        if (device_) {
            std::lock_guard lock(deviceLogMutex_);
            text += "device: " + std::to_string(device_->midiMessages().size()) +
                    " MIDI messages, " + std::to_string(device_->frameCount()) + " frames\n" +
                    deviceLog_;
        }
        text += "port list:\n" + readText(dir_ / "ports") + "jackd:\n" + server_->log();
        ADD_FAILURE() << text;
    }

    // As a person closes the tool: a JACK client it opens or closes meanwhile (the watch
    // for the device's return) is left in order, where a kill would leave JACK's shared
    // metadata database locked for every JACK program of the machine.
    void closeTool() {
        if (tool_) {
            tool_->sendSignal(SIGTERM);
            tool_->waitForExit(10s);
        }
        tool_.reset();
    }

    // The whole device with its default timing, on the private server.
    FakeDevice& startDevice(FakeAttach attach, std::chrono::milliseconds erasePerMiB = 0ms) {
        FakeMidiSide midi{server_->name()};
        midi.attach = attach;
        device_ = makeDevice(midi, erasePerMiB);
        return *device_;
    }

    // A device of the test's own making; every device of the test shares the port list.
    std::unique_ptr<FakeDevice> makeDevice(FakeMidiSide midi,
                                           std::chrono::milliseconds erasePerMiB = 0ms,
                                           std::string portFileFields = {}) {
        FakeDeviceOptions options;
        options.midi = std::move(midi);
        options.erasePerMiB = erasePerMiB;
        options.portFile = (dir_ / "ports").string();
        options.portFileFields = std::move(portFileFields);
        options.onEvent = [this, start = std::chrono::steady_clock::now()](const FakeEvent& event) {
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            std::lock_guard lock(deviceLogMutex_);
            deviceLog_ += std::to_string(ms.count()) + " ms " + event.text + "\n";
            if (event.text.starts_with("update-mode message received") && !firstSwitchAt_)
                firstSwitchAt_ = now;
            if (event.kind != FakeEvent::Kind::portAppeared) return;
            portAppearedAt_.emplace(event.path, now);
            if (firstPort_.empty()) firstPort_ = event.path;
        };
        return std::make_unique<FakeDevice>(options);
    }

    // From the port's appearance to the tool's first frame on it, the probe.
    std::chrono::milliseconds probeDelay(const FakeDevice& device, const std::string& port) {
        const auto sets = framesOf(device.frames(), FakeCommand::set);
        std::lock_guard lock(deviceLogMutex_);
        const auto appeared = portAppearedAt_.find(port);
        if (sets.empty() || appeared == portAppearedAt_.end()) {
            ADD_FAILURE() << "no probe, or no port " << port;
            return std::chrono::hours(1);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(sets.front().at -
                                                                     appeared->second);
    }

    // From the first update-mode message's arrival to the tool's probe.
    std::chrono::milliseconds probeAfterMessage(const FakeDevice& device) {
        const auto sets = framesOf(device.frames(), FakeCommand::set);
        std::lock_guard lock(deviceLogMutex_);
        if (sets.empty() || !firstSwitchAt_) {
            ADD_FAILURE() << "no probe, or no message";
            return std::chrono::hours(1);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(sets.front().at -
                                                                     *firstSwitchAt_);
    }

    void givenAppBin(Bytes image) {
        app_ = std::move(image);
        testsupport::writeFile(dir_ / "app.bin", app_);
    }

    // Runs the test bed until "End", its MIDI system the private server or, without
    // MIDI, a server that does not exist.
    // A u run up to "End" whose device's reboot outlasts the 30 s watch for its return.
    void updateADeviceThatNeverComesBack() {
        FakeMidiSide stuck{server_->name()};
        stuck.rebootTime = 120s;
        device_ = makeDevice(stuck);
        givenAppBin(sampleImage(10'000));
        expectLines(
            runToEnd({"-fn", "u"}),
            concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    }

    Lines runToEnd(std::vector<std::string> args, bool withMidi = true) {
        startTool(std::move(args), withMidi);
        EXPECT_TRUE(tool_->waitForStdoutLine("End", runTimeout))
            << tool_->stdoutText() << "\nstandard error:\n"
            << tool_->stderrText();
        return tool_->stdoutLines();
    }

    void startTool(std::vector<std::string> args, bool withMidi = true) {
        args.insert(args.begin(), testsupport::builtProgram("otaflash-testbed").string());
        const std::string midiServer = withMidi ? server_->name() : uniqueJackServerName();
        tool_ =
            std::make_unique<ChildProcess>(args, dir_.path().string(),
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"OTAFLASH_TEST_PORTS", (dir_ / "ports").string()},
                                               {"JACK_DEFAULT_SERVER", midiServer},
                                               {"JACK_NO_START_SERVER", "1"},
                                               {"ALSA_CONFIG_PATH", "/dev/null"}});
    }

    Lines header() const {
        return {"Ver 1.8", "Found app firmware, length " + std::to_string(app_.size())};
    }

    Lines portList() const { return testsupport::splitLines(readText(dir_ / "ports"), true); }

    static std::string readText(const std::filesystem::path& path) {
        std::ifstream in(path);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // After the app image the device reboots: its port leaves the port list and it is
    // back in normal mode.
    void expectRebooted(size_t times) {
        EXPECT_TRUE(device_->waitUntil(
            [&] { return device_->reboots() == times && device_->mode() == FakeMode::normal; },
            10s))
            << "reboots " << device_->reboots();
        EXPECT_EQ(portList(), Lines{});
    }

    void expectEveryFrameValid() {
        for (const FakeFrame& frame : device_->frames()) EXPECT_TRUE(frame.valid) << frame.problem;
    }

    testsupport::TempDir dir_{"otaflash-chain"};
    std::unique_ptr<JackServer> server_;
    std::unique_ptr<FakeDevice> device_;
    std::unique_ptr<ChildProcess> tool_;
    Bytes app_;
    mutable std::mutex deviceLogMutex_;
    std::string deviceLog_;  // the device's events, as otaflash-fakedev logs them
    std::optional<std::chrono::steady_clock::time_point> firstSwitchAt_;
    std::map<std::string, std::chrono::steady_clock::time_point> portAppearedAt_;  // first time
    std::string firstPort_;  // the first port that appeared
};

// The two messages of the update, one second apart: the first switches the device, whose
// MIDI input goes, so the second reaches it no more; its port appears 1.5 s after the
// first, and the tool probes it at once instead of 7 s after the first message. After
// the activation the device reboots and its MIDI input is back: the tool says so.
TEST_F(FullChain, UpdateFindsTheDeviceAsSoonAsItsPortAppearsAndSeesItComeBack) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(50'000));

    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    expectRebooted(1);
    EXPECT_EQ(device.image(0), app_);
    EXPECT_EQ(device.activations(0), 1u);
    EXPECT_EQ(device.midiMessages(), (std::vector<Bytes>{updateMessage}));
    expectEveryFrameValid();
    const auto sets = framesOf(device.frames(), FakeCommand::set);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].imageLength, app_.size()) << "the probe announces app.bin";
    EXPECT_EQ(sets[0].imageCrc, 0xFFFF);
    EXPECT_LE(probeDelay(device, firstPort_), 1500ms);

    // Standard error holds what app.bin is, which MIDI system serves, once, and the
    // device's return: no blank line, and nothing of the libraries.
    ASSERT_TRUE(tool_->waitForStderr(
        [](const std::string& text) { return text.find("is back") != std::string::npos; }, 10s));
    const std::string imageLine =
        "./app.bin: not an ESP32-S3 application image: it starts with 05 04 8B A2, not E9";
    const Lines errors = tool_->stderrLines();
    ASSERT_EQ(errors.size(), 3u) << tool_->stderrText();
    EXPECT_EQ(Lines(errors.begin(), errors.begin() + 2), (Lines{imageLine, usingJack}));
    EXPECT_TRUE(std::regex_match(
        errors[2],
        std::regex(R"(The device is back as a MIDI instrument: otaflash-fakedev:midi_in )"
                   R"(\(\d+\.\d s after the activation\)\.)")))
        << errors[2];
    EXPECT_EQ(tool_->stdoutLines().back(), "End") << "standard output holds the report alone";
}

// One message, one switch: the support image, then the app image on the same port.
// A composite device keeps its MIDI input while its serial port comes and goes: its
// return cannot be seen, and nothing is said of it.
TEST_F(FullChain, SupportAndAppUpdateNeedsOneSwitch) {
    FakeMidiSide composite{server_->name()};
    composite.keepMidi = true;
    device_ = makeDevice(composite);
    FakeDevice& device = *device_;
    givenAppBin(sampleImage(20'000));
    const std::span<const uint8_t> support = slibFile();

    expectLines(runToEnd({"-fn", "cu"}), concat({header(),
                                                 {"Device res correct", "Slib update"},
                                                 updateBlock(support, 2),
                                                 {"Fw update"},
                                                 updateBlock(app_, 0),
                                                 {"End"}}));
    expectRebooted(1);
    EXPECT_EQ(device.midiMessages().size(), 1u);
    EXPECT_EQ(device.image(2), Bytes(support.begin(), support.end()));
    EXPECT_EQ(device.image(0), app_);
    EXPECT_EQ(device.activations(2), 1u);
    EXPECT_EQ(device.activations(0), 1u);
    expectEveryFrameValid();
    EXPECT_LE(probeDelay(device, firstPort_), 1500ms);

    // Back in normal mode, and a moment more: the tool said nothing of it.
    ASSERT_TRUE(device.waitUntil([&] { return device.mode() == FakeMode::normal; }, 5s));
    std::this_thread::sleep_for(1s);
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                            [](const std::string& line) { return line.starts_with("The device"); }),
              0)
        << tool_->stderrText();
}

TEST_F(FullChain, UpdateModeCheckFindsTheSwitchedDevice) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(10));

    expectLines(
        runToEnd({"-fn", "bl"}),
        concat({header(), {"切换到测试模式", "Device res correct", "切换到测试模式成功", "End"}}));
    EXPECT_EQ(device.mode(), FakeMode::update) << "bl leaves the device in its update mode";
    EXPECT_EQ(device.frameCount(), 1u) << "bl sends no image";
    EXPECT_EQ(portList(), Lines{device.portPath()});
    EXPECT_LE(probeDelay(device, device.portPath()), 1500ms);
}

// Without a MIDI system the message reaches nobody: the device never switches, its port
// never appears, and there is nothing to probe.
// With no port appearing the waits are the whole fixed ones: 1, 3 and 3 s.
TEST_F(FullChain, UpdateModeCheckWithoutMidiReportsTheFailure) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(10));

    const auto startedAt = std::chrono::steady_clock::now();
    expectLines(runToEnd({"-fn", "bl"}, false),
                concat({header(), {"切换到测试模式", "切换到测试模式失败", "End"}}));
    EXPECT_GE(std::chrono::steady_clock::now() - startedAt, 7s);
    EXPECT_EQ(device.mode(), FakeMode::normal);
    EXPECT_TRUE(device.midiMessages().empty());
    const std::string errors = tool_->stderrText();
    EXPECT_EQ(errors.find("MidiOut"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("ALSA lib"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Cannot connect to server"), std::string::npos) << errors;
}

// --- What a run that finds no device says beside the report ------------------------

const std::string nothingSent = "No device answered on any serial port: nothing was sent.";

enum class MidiSide { none, noOutput, otherOutput };

struct NoDeviceCase {
    const char* name;
    MidiSide midi;
    Lines errors;  // the whole of standard error
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDevice : public FullChain, public testing::WithParamInterface<NoDeviceCase> {};

// The MIDI side of the failure comes first, with what to do about it, in one line when no
// MIDI system could be reached; then that nothing was sent. Standard error holds the
// tool's words alone: no blank line, nothing of RtMidi or the ALSA library. Standard
// output is the report, byte for byte, whatever MIDI did.
TEST_P(NoDevice, SaysWhatMidiAchievedAndThatNothingWasSent) {
    std::unique_ptr<MidiReceiver> instrument;
    if (GetParam().midi == MidiSide::otherOutput) {
        instrument = std::make_unique<MidiReceiver>(server_->name(), 1);
        ASSERT_TRUE(instrument->ok()) << instrument->problem();
    }
    givenAppBin(sampleImage(10));

    runToEnd({"-fn", "t"}, GetParam().midi != MidiSide::none);
    EXPECT_EQ(tool_->stdoutText(), "Ver 1.8\nFound app firmware, length 10\nEnd\n");
    const Lines& expected = GetParam().errors;
    EXPECT_TRUE(tool_->waitForStderrLine(expected.back(), 5s));
    EXPECT_EQ(tool_->stderrLines(), expected) << tool_->stderrText();
    if (instrument) {
        EXPECT_TRUE(instrument->waitFor(5s, [&] { return !instrument->events().empty(); }));
        EXPECT_EQ(instrument->events().size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Midi, NoDevice,
    testing::Values(
        NoDeviceCase{"NoMidiSystem",
                     MidiSide::none,
                     {"No MIDI system could be reached (no ALSA sequencer at /dev/snd/seq, no "
                      "JACK server running), so the update-mode message went nowhere. Close "
                      "other music software, which may hold the MIDI system, and run otaflash "
                      "again. Check that a MIDI system runs: the ALSA sequencer (/dev/snd/seq) "
                      "or a JACK server.",
                      nothingSent}},
        NoDeviceCase{"NoMidiOutput",
                     MidiSide::noOutput,
                     {usingJack,
                      "No MIDI output reached: the computer lists no MIDI output, so the "
                      "update-mode message went nowhere.",
                      "Connect the instrument by USB, close programs that hold its MIDI port "
                      "(music software, a DAW), and run otaflash again.",
                      nothingSent}},
        NoDeviceCase{"AnOutputThatIsNotTheDevice",
                     MidiSide::otherOutput,
                     {usingJack, nothingSent,
                      "Most likely the instrument is not connected by USB, or did not switch to "
                      "its update mode (switch it off and on, then run otaflash again), or its "
                      "serial port is held by another program or closed to this user (see the "
                      "lines above)."}}),
    [](const auto& c) { return std::string(c.param.name); });

// Mode t probes right after its one message: only a device whose port is always there
// and that switches at once can answer.
TEST_F(FullChain, ProbeOnlyFindsAnAlwaysPresentDevice) {
    FakeDevice& device = startDevice(FakeAttach::alwaysPresent);
    givenAppBin(sampleImage(10));

    expectLines(runToEnd({"-fn", "t"}), concat({header(), {"Device res correct", "End"}}));
    EXPECT_EQ(device.mode(), FakeMode::update);
    EXPECT_EQ(device.frameCount(), 1u);
}

// After its reboot the device is an instrument again: the next update switches it anew
// and finds its new port.
TEST_F(FullChain, SecondUpdateFindsTheDeviceAgainAfterItsReboot) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(30'000));
    const Lines expected =
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}});
    expectLines(runToEnd({"-fn", "u"}), expected);
    expectRebooted(1);
    closeTool();  // the user closes the first run's window

    Bytes second = app_;
    std::reverse(second.begin(), second.end());
    givenAppBin(second);
    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    expectRebooted(2);
    EXPECT_EQ(device.image(0), second);
    EXPECT_EQ(device.activations(0), 2u);
    EXPECT_EQ(device.midiMessages().size(), 2u) << "the second message of each run finds no input";
    expectEveryFrameValid();
}

// A port listed before the message cannot tell that the device switched: discovery starts
// after the whole fixed wait, 7 s after the first message, as it always did.
TEST_F(FullChain, ListedDeviceIsProbedAfterTheWholeWait) {
    FakeDevice& device = startDevice(FakeAttach::alwaysPresent);
    givenAppBin(sampleImage(10'000));

    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    EXPECT_GE(probeAfterMessage(device), 6900ms);
    EXPECT_LE(probeAfterMessage(device), 8000ms);
    // Its MIDI input went and came back all the same.
    EXPECT_TRUE(tool_->waitForStderr(
        [](const std::string& text) {
            return text.find(backLinePattern("otaflash-fakedev:midi_in")) != std::string::npos;
        },
        10s))
        << tool_->stderrText();
}

// A device that does not restart: after 30 s the tool says so and what to do, having
// looked at the MIDI outputs four times a second at little cost, and is idle again.
TEST_F(FullChain, DeviceThatDoesNotComeBackIsReportedAfterThirtySeconds) {
    updateADeviceThatNeverComesBack();
    const auto endAt = std::chrono::steady_clock::now();
    const auto cpuAtEnd = cpuTime(tool_->pid());
    const std::string notBack = "The device has not come back as a MIDI instrument within 30 s.";
    ASSERT_TRUE(tool_->waitForStderrLine(notBack, 40s)) << tool_->stderrText();
    const auto watched = std::chrono::steady_clock::now() - endAt;
    const auto watchCpu = cpuTime(tool_->pid()) - cpuAtEnd;
    EXPECT_GE(watched, 29s);
    EXPECT_LE(watched, 32s);
    EXPECT_LT(watchCpu, 1000ms) << "over the 30 s watch";
    ASSERT_TRUE(tool_->waitForStderr(
        [](const std::string& text) { return text.find("Unplug it") != std::string::npos; }, 1s));
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    const auto line = std::find(errors.begin(), errors.end(), notBack);
    ASSERT_NE(line, errors.end());
    ASSERT_NE(line + 1, errors.end()) << "the next steps follow";
    EXPECT_NE(line[1].find("Unplug it and plug it in again"), std::string::npos) << line[1];

    const auto cpuAfterWatch = cpuTime(tool_->pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LE(cpuTime(tool_->pid()) - cpuAfterWatch, 50ms) << "idle after the watch";
    EXPECT_EQ(tool_->stdoutLines().back(), "End");
}

// A closed terminal after "End", while the tool watches for a device that does not come
// back: the tool ends at once (its ports given back by the handler, as after any ending
// signal), instead of holding the device's port for the rest of the 30 s watch.
TEST_F(FullChain, AHangUpAfterEndEndsTheWatchAtOnce) {
    updateADeviceThatNeverComesBack();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(tool_->running());
    const auto hungUpAt = std::chrono::steady_clock::now();
    tool_->sendSignal(SIGHUP);
    ASSERT_TRUE(tool_->waitForExit(5s).has_value()) << "still watching";
    EXPECT_LT(std::chrono::steady_clock::now() - hungUpAt, 1s);
    EXPECT_EQ(tool_->terminationSignal(), SIGHUP);
    EXPECT_EQ(tool_->stderrText().find("has not come back"), std::string::npos);
}

// --- A MIDI system that stalls ------------------------------------------------------

struct StallCase {
    const char* name;
    const char* mode;
    int signal;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StalledMidiSystem : public FullChain, public testing::WithParamInterface<StallCase> {};

// A JACK server stopped where it is (SIGSTOP) answers no client's open or close. The tool
// gives those calls up after their bound, and every way of ending it ends it within 3 s,
// with the serial port it was given as it was.
TEST_P(StalledMidiSystem, EndsTheToolWithinThreeSeconds) {
    FakeDevice device;
    const termios before = device.lineSettings();
    testsupport::writeFile(dir_ / "ports", device.portPath() + "\n");
    givenAppBin(sampleImage(10));
    server_->stall();

    startTool({"-fn", GetParam().mode});
    ASSERT_TRUE(tool_->waitForStdoutLine("Found app firmware, length 10", 10s));
    std::this_thread::sleep_for(500ms);  // in the watch's open
    const auto signalledAt = std::chrono::steady_clock::now();
    tool_->sendSignal(GetParam().signal);
    ASSERT_TRUE(tool_->waitForExit(10s).has_value()) << tool_->stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, 3s);
    EXPECT_EQ(tool_->terminationSignal(), GetParam().signal);
    EXPECT_TRUE(testsupport::sameSettings(device.lineSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(Signals, StalledMidiSystem,
                         testing::Values(StallCase{"UpdateInterrupted", "u", SIGINT},
                                         StallCase{"UpdateTerminated", "u", SIGTERM},
                                         StallCase{"UpdateHungUp", "u", SIGHUP},
                                         StallCase{"SupportUpdateInterrupted", "cu", SIGINT},
                                         StallCase{"SupportUpdateTerminated", "cu", SIGTERM},
                                         StallCase{"SupportUpdateHungUp", "cu", SIGHUP}),
                         [](const auto& c) { return std::string(c.param.name); });

// The first Ctrl-C waits for the MIDI call under way, up to its bound; a second one ends
// the tool at once.
TEST_F(FullChain, ASecondCtrlCEndsAStalledToolAtOnce) {
    givenAppBin(sampleImage(10));
    server_->stall();

    startTool({"-fn", "u"});
    ASSERT_TRUE(tool_->waitForStdoutLine("Found app firmware, length 10", 10s));
    std::this_thread::sleep_for(300ms);
    tool_->sendSignal(SIGINT);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(tool_->running()) << "the first one waits for the MIDI call";
    const auto secondAt = std::chrono::steady_clock::now();
    tool_->sendSignal(SIGINT);
    ASSERT_TRUE(tool_->waitForExit(5s).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - secondAt, 500ms);
    EXPECT_EQ(tool_->terminationSignal(), SIGINT);
}

// With the server stalled from the start, the tool goes on without MIDI: each MIDI call
// is given up after its bound, and the run reaches "End" with the report of a run that
// found no device.
TEST_F(FullChain, AStalledMidiSystemIsGivenUp) {
    givenAppBin(sampleImage(10));
    server_->stall();

    expectLines(runToEnd({"-fn", "t"}), concat({header(), {"End"}}));
    EXPECT_TRUE(
        tool_->waitForStderrLine("No device answered on any serial port: nothing was sent.", 5s));
    EXPECT_NE(tool_->stderrText().find("the MIDI system did not answer"), std::string::npos)
        << tool_->stderrText();
}

// The message reaches every unit; each switches. The first port to appear is tried first
// and answers; the other unit is not probed, and its port is named after "End".
TEST_F(FullChain, OtherUnitThatSwitchedIsNamed) {
    FakeMidiSide first{server_->name(), "otaflash-unit-a"};
    FakeMidiSide second{server_->name(), "otaflash-unit-b"};
    second.attachDelay = 1800ms;
    device_ = makeDevice(first, 0ms, "usb\t303a\tF4:12:FA:00:00:01");
    std::unique_ptr<FakeDevice> other = makeDevice(second, 0ms, "usb\t303a\tF4:12:FA:00:00:02");
    givenAppBin(sampleImage(10'000));

    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    EXPECT_EQ(device_->image(0), app_);
    EXPECT_LE(framesOf(other->frames(), FakeCommand::set).size(), 1u) << "at most a probe";
    EXPECT_EQ(other->image(0), std::nullopt);
    EXPECT_LE(probeDelay(*device_, firstPort_), 1500ms);

    ASSERT_TRUE(tool_->waitForStderr(
        [](const std::string& text) { return text.find("is back") != std::string::npos; }, 10s))
        << tool_->stderrText();
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    const std::string more = "1 more device switched to its update mode: " + other->portPath() +
                             " (serial F4:12:FA:00:00:02). To update every unit, run otaflash "
                             "-all. Running otaflash without -all would switch the updated "
                             "device again.";
    EXPECT_NE(std::find(errors.begin(), errors.end(), more), errors.end()) << tool_->stderrText();
    EXPECT_TRUE(errors.back().starts_with(backLinePattern("otaflash-unit-a:midi_in")))
        << errors.back();
    EXPECT_EQ(other->mode(), FakeMode::update) << "it waits for its own update";
    closeTool();
    other.reset();
}

// A 4 MiB image at a real flash's erase pace (3 s per MiB): the tool waits out the 12 s
// wipe and completes the update.
TEST_F(FullChain, LargeImageAtARealErasePaceCompletes) {
    FakeDevice& device = startDevice(FakeAttach::reattaching, 3000ms);
    givenAppBin(sampleImage(4 << 20));

    const Lines lines = runToEnd({"-fn", "u"});
    expectLines(
        lines,
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    const auto wipe = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("Wipe time ");
    });
    ASSERT_NE(wipe, lines.end());
    std::smatch seconds;
    ASSERT_TRUE(std::regex_match(*wipe, seconds, std::regex(R"(Wipe time (\d+(\.\d+)?)s)")))
        << *wipe;
    EXPECT_GE(std::stod(seconds[1]), 12.0);
    expectRebooted(1);
    EXPECT_EQ(device.image(0), app_);
}

// Several whole units on one bench, as a run with -all meets them: each its own MIDI
// client, serial port and USB serial number.
class Bench : public FullChain {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            std::string text;
            for (size_t i = 0; i < units_.size(); ++i)
                text += "unit " + std::to_string(i + 1) + ": " +
                        std::to_string(units_[i]->frameCount()) + " frames, image " +
                        (units_[i]->image(0) ? "complete" : "none") + "\n";
            ADD_FAILURE() << text;
        }
        FullChain::TearDown();
        units_.clear();
    }

    static std::string serialOf(size_t unit) {
        char text[32];
        std::snprintf(text, sizeof text, "F4:12:FA:00:00:%02X", static_cast<unsigned>(unit));
        return text;
    }

    // Units 1..count, their ports appearing 1.5 s, 1.8 s, 2.1 s ... after the message.
    void startUnits(size_t count,
                    const std::function<void(size_t, FakeDeviceOptions&)>& adjust = {}) {
        for (size_t unit = 1; unit <= count; ++unit) {
            FakeMidiSide midi{server_->name(), "otaflash-unit-" + std::to_string(unit)};
            midi.attachDelay = 1500ms + 300ms * static_cast<int>(unit - 1);
            FakeDeviceOptions options;
            options.midi = std::move(midi);
            options.portFile = (dir_ / "ports").string();
            options.portFileFields = "usb\t303a\t" + serialOf(unit);
            options.onEvent = [this, unit](const FakeEvent& event) {
                if (event.kind != FakeEvent::Kind::portAppeared) return;
                std::lock_guard lock(deviceLogMutex_);
                unitPorts_.emplace(unit, event.path);  // the first port it had
            };
            if (adjust) adjust(unit, options);
            units_.push_back(std::make_unique<FakeDevice>(options));
        }
    }

    // Runs the test bed with `args` until it ends by itself.
    std::optional<int> runToExit(std::vector<std::string> args) {
        runToEnd(std::move(args));
        const std::optional<int> status = tool_->waitForExit(60s);
        EXPECT_TRUE(status.has_value()) << "-exit ends the tool\n" << tool_->stderrText();
        return status;
    }

    // The report's blocks: what follows the header up to "End", split at each "Unit"
    // line, keyed by the unit's port; the lines before the first block go under "".
    std::map<std::string, Lines> blocks(const Lines& lines) {
        std::map<std::string, Lines> found;
        std::string current;
        EXPECT_GE(lines.size(), 3u);
        EXPECT_EQ(lines.back(), "End");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "End"), 1);
        for (size_t i = 2; i + 1 < lines.size(); ++i) {
            if (lines[i].starts_with("Unit ")) {
                current = lines[i].substr(5, lines[i].find(' ', 5) - 5);
                EXPECT_EQ(found.count(current), 0u) << "one block per unit";
            }
            found[current].push_back(lines[i]);
        }
        return found;
    }

    // The port unit K had first (it goes at the reboot).
    std::string unitPort(size_t unit) {
        std::lock_guard lock(deviceLogMutex_);
        const auto port = unitPorts_.find(unit);
        return port == unitPorts_.end() ? std::string("(no port)") : port->second;
    }

    std::vector<std::unique_ptr<FakeDevice>> units_;
    std::map<size_t, std::string> unitPorts_;
};

// Three units: each is updated once, side by side; each block comes whole, and the
// summary counts them all, back as instruments. The tool ends with status 0.
TEST_F(Bench, ThreeUnitsAreUpdatedSideBySide) {
    startUnits(3);
    givenAppBin(sampleImage(60'000));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runToExit({"-all", "-exit"}), 0);
    const auto span = std::chrono::steady_clock::now() - start;

    const Lines lines = tool_->stdoutLines();
    expectLines(Lines(lines.begin(), lines.begin() + 2), header());
    const auto found = blocks(lines);
    EXPECT_EQ(found.count(""), 0u) << "no lines outside the blocks";
    for (size_t unit = 1; unit <= 3; ++unit) {
        const FakeDevice& device = *units_[unit - 1];
        EXPECT_EQ(device.image(0), app_) << "unit " << unit;
        EXPECT_EQ(device.activations(0), 1u) << "unit " << unit;
        const std::string port = unitPort(unit);
        ASSERT_EQ(found.count(port), 1u) << port;
        expectLines(found.at(port), concat({{"Unit " + port + " (serial " + serialOf(unit) + ")",
                                             "Device res correct", "Fw update"},
                                            updateBlock(app_, 0)}));
    }
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    const auto summary = std::find(errors.begin(), errors.end(), "3 of 3 units updated.");
    ASSERT_NE(summary, errors.end()) << tool_->stderrText();
    ASSERT_GE(errors.end() - summary, 4);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(summary[i].ends_with(": updated, back as a MIDI instrument.")) << summary[i];
    EXPECT_LT(span, 25s);
}

// One of three vanishes at its fifth data frame: the others are updated and activated,
// nothing is activated on it, and the summary names its port and why. Status 5.
TEST_F(Bench, UnitThatVanishesHoldsNoOtherUp) {
    startUnits(3, [](size_t unit, FakeDeviceOptions& options) {
        if (unit == 2) options.vanishAtFrame = 4;
    });
    givenAppBin(sampleImage(30'000));
    EXPECT_EQ(runToExit({"-all", "-exit"}), 5);
    EXPECT_EQ(units_[0]->activations(0), 1u);
    EXPECT_EQ(units_[2]->activations(0), 1u);
    EXPECT_EQ(units_[1]->activations(0), 0u);
    EXPECT_EQ(units_[1]->image(0), std::nullopt);
    const std::string gone = unitPort(2);
    const auto found = blocks(tool_->stdoutLines());
    ASSERT_EQ(found.count(gone), 1u);
    EXPECT_TRUE(found.at(gone).back().starts_with("Update stopped: the port failed"))
        << found.at(gone).back();
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    ASSERT_NE(std::find(errors.begin(), errors.end(), "2 of 3 units updated."), errors.end())
        << tool_->stderrText();
    const auto line = std::find_if(errors.begin(), errors.end(), [&](const std::string& text) {
        return text.starts_with(gone + " (serial " + serialOf(2) + "): stopped. Update stopped: ");
    });
    EXPECT_NE(line, errors.end()) << tool_->stderrText();
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& text) {
                               return text.find("run otaflash -all again") != std::string::npos;
                           }),
              errors.end());
}

// A closed terminal while two units update side by side: both go on to their activation
// and "End" (the signal may reach any of the tool's threads), and only then does the
// tool end by the hang-up.
TEST_F(Bench, AHangUpWhileUnitsUpdateWaitsForTheEnd) {
    startUnits(2, [](size_t, FakeDeviceOptions& options) { options.writeLatency = 100ms; });
    givenAppBin(sampleImage(20 * 1024));
    startTool({"-all"});
    for (const auto& unit : units_)
        ASSERT_TRUE(unit->waitForFrames(
            [](const std::vector<FakeFrame>& seen) {
                return framesOf(seen, FakeCommand::data).size() >= 2;
            },
            runTimeout))
            << tool_->stderrText();
    tool_->sendSignal(SIGHUP);
    ASSERT_TRUE(tool_->waitForExit(runTimeout).has_value()) << tool_->stderrText();
    EXPECT_EQ(tool_->terminationSignal(), SIGHUP);
    EXPECT_EQ(tool_->stdoutLines().back(), "End");
    for (const auto& unit : units_) {
        EXPECT_TRUE(unit->waitForFrames(
            [](const std::vector<FakeFrame>& seen) {
                return !framesOf(seen, FakeCommand::activate).empty();
            },
            5s));
        EXPECT_EQ(unit->image(0), app_);
        EXPECT_EQ(unit->activations(0), 1u);
    }
}

// Without -all, two units: the one updated, and advice that names the other with its
// serial number and says how to reach every unit.
TEST_F(Bench, WithoutAllTheOtherUnitIsNamedWithItsSerialNumber) {
    startUnits(2);
    givenAppBin(sampleImage(10'000));
    expectLines(
        runToEnd({}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    const std::string more = "1 more device switched to its update mode: " + unitPort(2) +
                             " (serial " + serialOf(2) +
                             "). To update every unit, run otaflash -all. Running otaflash "
                             "without -all would switch the updated device again.";
    EXPECT_TRUE(tool_->waitForStderrLine(more, 10s)) << tool_->stderrText();
}

// -exit alone: the report as today, then a status that says what happened.
TEST_F(FullChain, ExitStatusSaysTheDeviceIsBack) {
    startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(10'000));
    runToEnd({"-exit"});
    EXPECT_EQ(tool_->waitForExit(20s), 0) << tool_->stderrText();
    expectLines(
        tool_->stdoutLines(),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
}

TEST_F(FullChain, ExitStatusSaysTheDeviceDidNotComeBack) {
    FakeMidiSide midi{server_->name()};
    midi.rebootTime = 60s;  // back long after the watch gave up
    device_ = makeDevice(midi);
    givenAppBin(sampleImage(10'000));
    runToEnd({"-exit"});
    EXPECT_EQ(tool_->waitForExit(45s), 6) << tool_->stderrText();
}

TEST_F(FullChain, ExitStatusSaysNoDeviceAnswered) {
    givenAppBin(sampleImage(10'000));
    runToEnd({"-exit"});
    EXPECT_EQ(tool_->waitForExit(20s), 4);
    expectLines(tool_->stdoutLines(), concat({header(), {"End"}}));
}

}  // namespace
