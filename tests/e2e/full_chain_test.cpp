// Whole runs of the test bed against the whole device, as a real update goes: the tool's
// MIDI message travels through a private JACK server to the device's MIDI input, the
// device switches and its serial port shows up in the test bed's port list a moment
// later, it erases and writes the image, and it reboots after activating it. The run
// modes' own sleeps set the pace (about 10 s a run). Only one private JACK server runs
// at a time, so these wait for each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "assets/support_image.hpp"
#include "link/crc.hpp"
#include "tests/e2e/run_report.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/support/child_process.hpp"
#include "tests/trigger/jack_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::ChildProcess;

constexpr auto runTimeout = 90s;
const Bytes updateMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                             'a',  't', 'e', 'A', 'p', 'p', 0xF7};
// What RtMidi says once per trigger when ALSA cannot start (the tests hide any ALSA
// sequencer of the machine, so that the private JACK server is the MIDI system).
const std::string alsaNote =
    "MidiOutAlsa::initialize: error creating ALSA sequencer client object.";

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
        tool_.reset();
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

    // The whole device with its default timing, on the private server.
    FakeDevice& startDevice(FakeAttach attach, std::chrono::milliseconds erasePerMiB = 0ms) {
        FakeDeviceOptions options;
        options.midi = FakeMidiSide{server_->name()};
        options.midi->attach = attach;
        options.erasePerMiB = erasePerMiB;
        options.portFile = (dir_ / "ports").string();
        options.onEvent = [this, start = std::chrono::steady_clock::now()](const FakeEvent& event) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            std::lock_guard lock(deviceLogMutex_);
            deviceLog_ += std::to_string(ms.count()) + " ms " + event.text + "\n";
        };
        device_ = std::make_unique<FakeDevice>(options);
        return *device_;
    }

    void givenAppBin(Bytes image) {
        app_ = std::move(image);
        testsupport::writeFile(dir_ / "app.bin", app_);
    }

    // Runs the test bed until "End", its MIDI system the private server or, without
    // MIDI, a server that does not exist.
    Lines runToEnd(std::vector<std::string> args, bool withMidi = true) {
        args.insert(args.begin(), testsupport::builtProgram("otaflash-testbed").string());
        const std::string midiServer = withMidi ? server_->name() : uniqueJackServerName();
        tool_ =
            std::make_unique<ChildProcess>(args, dir_.path().string(),
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"OTAFLASH_TEST_PORTS", (dir_ / "ports").string()},
                                               {"JACK_DEFAULT_SERVER", midiServer},
                                               {"JACK_NO_START_SERVER", "1"},
                                               {"ALSA_CONFIG_PATH", "/dev/null"}});
        EXPECT_TRUE(tool_->waitForStdoutLine("End", runTimeout))
            << tool_->stdoutText() << "\nstandard error:\n"
            << tool_->stderrText();
        return tool_->stdoutLines();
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
};

// The two messages of the update, one second apart: the first switches the device, the
// second finds it switching already; its port appears 1.5 s later and is listed long
// before discovery starts, 7 s after the first.
TEST_F(FullChain, UpdateFindsTheDeviceAfterTheSwitchAndRebootsIt) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(50'000));

    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    expectRebooted(1);
    EXPECT_EQ(device.image(0), app_);
    EXPECT_EQ(device.activations(0), 1u);
    EXPECT_EQ(device.midiMessages(), (std::vector<Bytes>{updateMessage, updateMessage}));
    expectEveryFrameValid();
    const auto sets = framesOf(device.frames(), FakeCommand::set);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].imageLength, app_.size()) << "the probe announces app.bin";
    EXPECT_EQ(sets[0].imageCrc, 0xFFFF);

    // Standard error holds what app.bin is, RtMidi's note for each trigger, and nothing
    // of the libraries.
    const std::string imageLine =
        "./app.bin: not an ESP32-S3 application image: it starts with 05 04 8B A2, not E9";
    EXPECT_EQ(withoutBlankLines(tool_->stderrLines()), (Lines{imageLine, alsaNote, alsaNote}))
        << tool_->stderrText();
}

// One message, one switch: the support image, then the app image on the same port.
TEST_F(FullChain, SupportAndAppUpdateNeedsOneSwitch) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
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
}

// Without a MIDI system the message reaches nobody: the device never switches, its port
// never appears, and there is nothing to probe.
TEST_F(FullChain, UpdateModeCheckWithoutMidiReportsTheFailure) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    givenAppBin(sampleImage(10));

    expectLines(runToEnd({"-fn", "bl"}, false),
                concat({header(), {"切换到测试模式", "切换到测试模式失败", "End"}}));
    EXPECT_EQ(device.mode(), FakeMode::normal);
    EXPECT_TRUE(device.midiMessages().empty());
    const std::string errors = tool_->stderrText();
    EXPECT_NE(errors.find("MidiOutJack::initialize: JACK server not running?"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("ALSA lib"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("Cannot connect to server"), std::string::npos) << errors;
}

// --- What a run that finds no device says beside the report ------------------------

const std::string nothingSent = "No device answered on any serial port: nothing was sent.";

enum class MidiSide { none, noOutput, otherOutput };

struct NoDeviceCase {
    const char* name;
    MidiSide midi;
    Lines lastErrors;  // the last lines of standard error, blank lines left out
};

void PrintTo(const NoDeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class NoDevice : public FullChain, public testing::WithParamInterface<NoDeviceCase> {};

// The MIDI side of the failure comes first, with what to do about it; then that nothing
// was sent. Standard output is the report, byte for byte, whatever MIDI did.
TEST_P(NoDevice, SaysWhatMidiAchievedAndThatNothingWasSent) {
    std::unique_ptr<MidiReceiver> instrument;
    if (GetParam().midi == MidiSide::otherOutput) {
        instrument = std::make_unique<MidiReceiver>(server_->name(), 1);
        ASSERT_TRUE(instrument->ok()) << instrument->problem();
    }
    givenAppBin(sampleImage(10));

    runToEnd({"-fn", "t"}, GetParam().midi != MidiSide::none);
    EXPECT_EQ(tool_->stdoutText(), "Ver 1.8\nFound app firmware, length 10\nEnd\n");
    const Lines& expected = GetParam().lastErrors;
    EXPECT_TRUE(tool_->waitForStderrLine(expected.back(), 5s));
    const Lines errors = withoutBlankLines(tool_->stderrLines());
    ASSERT_GE(errors.size(), expected.size()) << tool_->stderrText();
    EXPECT_EQ(Lines(errors.end() - static_cast<ptrdiff_t>(expected.size()), errors.end()), expected)
        << tool_->stderrText();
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
                     {"MIDI failed, so the update-mode message went nowhere: " + alsaNote +
                          "; no JACK server is running",
                      "Close other music software, which may hold the MIDI system, and run "
                      "otaflash again. Check that a MIDI system runs: the ALSA sequencer "
                      "(/dev/snd/seq) or a JACK server.",
                      nothingSent}},
        NoDeviceCase{"NoMidiOutput",
                     MidiSide::noOutput,
                     {"No MIDI output reached: the computer lists no MIDI output, so the "
                      "update-mode message went nowhere.",
                      "Connect the instrument by USB, close programs that hold its MIDI port "
                      "(music software, a DAW), and run otaflash again.",
                      nothingSent}},
        NoDeviceCase{"AnOutputThatIsNotTheDevice",
                     MidiSide::otherOutput,
                     {alsaNote, nothingSent,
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
    tool_.reset();  // the user closes the first run's window

    Bytes second = app_;
    std::reverse(second.begin(), second.end());
    givenAppBin(second);
    expectLines(
        runToEnd({"-fn", "u"}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app_, 0), {"End"}}));
    expectRebooted(2);
    EXPECT_EQ(device.image(0), second);
    EXPECT_EQ(device.activations(0), 2u);
    EXPECT_EQ(device.midiMessages().size(), 4u);
    expectEveryFrameValid();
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

}  // namespace
