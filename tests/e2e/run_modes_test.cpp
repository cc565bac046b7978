// Whole runs of the test bed: the real tool with its port list from a file, against the
// simulated device on a pseudo-terminal. Each run mode sleeps as a real run does (up to
// about 10 s), so every case is a test of its own and CTest runs them side by side.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assets/support_image.hpp"
#include "link/crc.hpp"
#include "link/frame.hpp"
#include "tests/e2e/run_report.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/firmware/app_image_builder.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/held_terminal.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
using namespace e2e;

constexpr auto runTimeout = 90s;

// What the tool says on standard error about the images it is about to send: the first
// lines there, before anything the MIDI library writes while triggering.
const std::string sampleImageLine =
    "./app.bin: not an ESP32-S3 application image: it starts with 05 04 8B A2, not E9";
const std::string supportImageLine =
    "support image: ESP32-S3 application otaflash-testbed-support 1.0-synthetic, built Sep 12 "
    "2024 10:20:30, ESP-IDF v5.2-dev";

Lines firstLines(const Lines& lines, size_t count) {
    return Lines(lines.begin(), lines.begin() + std::min(count, lines.size()));
}

bool mentionsAnImage(const Lines& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("./app.bin:") || line.starts_with("support image:");
    });
}

// The tool does not wait for an answer to its activate frame, so "End" can come before
// the device has read it.
bool waitForActivate(const FakeDevice& device) {
    return device.waitForFrames(
        [](const std::vector<FakeFrame>& seen) {
            return !seen.empty() &&
                   seen.back().command == static_cast<uint8_t>(FakeCommand::activate);
        },
        5s);
}

// A working directory with app.bin and the port list, and the test bed run in it.
class TestbedRun : public testing::Test {
  protected:
    void givenAppBin(Bytes image) {
        app = std::move(image);
        testsupport::writeFile(dir / "app.bin", app);
    }

    void givenPorts(const Lines& ports) {
        std::string text;
        for (const std::string& port : ports) text += port + "\n";
        testsupport::writeFile(dir / "ports", text);
    }

    // A device whose flash takes 100 ms a frame: a 20 KiB image takes a few seconds.
    static FakeDeviceOptions slowWriter() {
        FakeDeviceOptions options;
        options.writeLatency = 100ms;
        return options;
    }

    // A plain u run of a 20 KiB image on `device`, up to its second data frame.
    bool startAndAwaitTheTransfer(FakeDevice& device) {
        givenAppBin(sampleImage(20 * 1024));
        givenPorts({device.portPath()});
        start({});
        return device.waitForFrames(
            [](const std::vector<FakeFrame>& seen) {
                return framesOf(seen, FakeCommand::data).size() >= 2;
            },
            runTimeout);
    }

    void start(std::vector<std::string> args, bool withPortList = true) {
        args.insert(args.begin(), testsupport::builtProgram("otaflash-testbed").string());
        std::vector<std::pair<std::string, std::string>> env;
        if (withPortList) env.emplace_back("OTAFLASH_TEST_PORTS", (dir / "ports").string());
        tool = std::make_unique<ChildProcess>(args, dir.path().string(), env);
    }

    // Starts the test bed through a bash `script` that becomes it (exec "$0" "$@"), so
    // that tool->pid() is the test bed's: exec "$0" "$@" >&- runs it with its standard
    // output closed.
    void startThroughBash(const std::string& script, std::vector<std::string> args) {
        args.insert(args.begin(), {"/bin/bash", "-c", script,
                                   testsupport::builtProgram("otaflash-testbed").string()});
        tool =
            std::make_unique<ChildProcess>(args, dir.path().string(),
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"OTAFLASH_TEST_PORTS", (dir / "ports").string()}});
    }

    // Runs the tool until "End" and returns its standard output.
    Lines runToEnd(std::vector<std::string> args) {
        start(std::move(args));
        EXPECT_TRUE(tool->waitForStdoutLine("End", runTimeout)) << tool->stdoutText();
        return tool->stdoutLines();
    }

    Lines header() const {
        return {"Ver 1.8", "Found app firmware, length " + std::to_string(app.size())};
    }

    TempDir dir{"otaflash-e2e"};
    Bytes app;
    std::unique_ptr<ChildProcess> tool;
};

TEST_F(TestbedRun, UpdateSendsTheAppImageAndStaysIdleAfterEnd) {
    FakeDevice device;
    givenAppBin(sampleImage(5000));
    givenPorts({device.portPath()});

    const Lines lines = runToEnd({});
    expectLines(
        lines,
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0), {"End"}}));
    EXPECT_EQ(firstLines(tool->stderrLines(), 1), Lines{sampleImageLine})
        << "a file that is not an image is said so, and sent all the same";
    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(0), app);

    const auto frames = device.frames();
    for (const FakeFrame& frame : frames) EXPECT_TRUE(frame.valid) << frame.problem;
    const auto sets = framesOf(frames, FakeCommand::set);
    ASSERT_EQ(sets.size(), 2u);
    // The probe goes out before any image is chosen: app.bin's length, an empty image's CRC.
    EXPECT_EQ(sets[0].fileId, 0);
    EXPECT_EQ(sets[0].imageLength, 5000u);
    EXPECT_EQ(sets[0].imageCrc, 0xFFFF);
    EXPECT_EQ(sets[0].chunkSize, 1024u);
    EXPECT_EQ(sets[1].imageCrc, crc(app));
    EXPECT_EQ(framesOf(frames, FakeCommand::data).size(), 5u);
    EXPECT_EQ(device.activations(0), 1u);

    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(tool->running()) << "the tool must stay open after End";
    EXPECT_EQ(tool->stdoutLines().size(), lines.size()) << "nothing after End";
}

// A real application image is named on standard error; standard output and what the
// device receives are what they are for any other file.
TEST_F(TestbedRun, UpdateNamesTheFirmwareItIsAboutToSend) {
    FakeDevice device;
    testimages::DescriptorTexts texts;
    texts.project = "synth-pad";
    texts.version = "2.4.1";
    testimages::ImageParts parts = testimages::sampleParts(texts);
    parts.segments.push_back({0x40380000, sampleImage(40'000)});  // instruction RAM
    givenAppBin(testimages::buildImage(parts));
    givenPorts({device.portPath()});

    expectLines(
        runToEnd({}),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0), {"End"}}));
    EXPECT_EQ(firstLines(tool->stderrLines(), 1),
              Lines{"./app.bin: ESP32-S3 application synth-pad 2.4.1, built Sep 12 2024 "
                    "10:20:30, ESP-IDF v5.2-dev-2934-g3e4d5a8f3a"});
    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(0), app);
    EXPECT_EQ(device.activations(0), 1u);
}

TEST_F(TestbedRun, SupportUpdateSendsBothImagesOnePauseApart) {
    FakeDevice device;
    givenAppBin(sampleImage(3000));
    givenPorts({device.portPath()});

    const std::span<const uint8_t> support = slibFile();
    ASSERT_EQ(support.size(), 313'728u);
    expectLines(runToEnd({"-fn", "cu", "-id", "300"}),
                concat({header(),
                        {"Device res correct", "Slib update"},
                        updateBlock(support, 2),
                        {"Fw update"},
                        updateBlock(app, 0),
                        {"End"}}));
    EXPECT_EQ(firstLines(tool->stderrLines(), 2), (Lines{sampleImageLine, supportImageLine}));

    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(2), Bytes(support.begin(), support.end()));
    EXPECT_EQ(device.image(0), app);

    const auto frames = device.frames();
    const auto sets = framesOf(frames, FakeCommand::set);
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].fileId, 300 % 256) << "the probe carries the -id value";
    EXPECT_EQ(sets[1].fileId, 2);
    EXPECT_EQ(Bytes(sets[1].bytes.begin() + 12, sets[1].bytes.begin() + 16),
              (Bytes{0x00, 0x04, 0xC9, 0x80}));
    EXPECT_EQ(sets[2].fileId, 0);

    std::vector<FakeFrame> supportData;
    for (const FakeFrame& frame : framesOf(frames, FakeCommand::data))
        if (frame.fileId == 2) supportData.push_back(frame);
    ASSERT_EQ(supportData.size(), 307u);
    EXPECT_EQ(supportData.back().offset, 313'344u);
    EXPECT_EQ(supportData.back().dataLength, 384u);

    const auto activates = framesOf(frames, FakeCommand::activate);
    ASSERT_EQ(activates.size(), 2u);
    EXPECT_EQ(activates[0].fileId, 2);
    EXPECT_EQ(activates[1].fileId, 0);
    // The device stamps a frame when it has read it, a little after the tool wrote it.
    EXPECT_GE(sets[2].at - activates[0].at, 900ms) << "a one-second pause between the images";
}

TEST_F(TestbedRun, UpdateModeCheckReportsAFoundDevice) {
    FakeDevice device;
    givenAppBin(sampleImage(10));
    givenPorts({device.portPath()});

    expectLines(
        runToEnd({"-fn", "bl"}),
        concat({header(), {"切换到测试模式", "Device res correct", "切换到测试模式成功", "End"}}));
    EXPECT_EQ(device.frameCount(), 1u) << "bl sends no image";
    EXPECT_FALSE(mentionsAnImage(tool->stderrLines())) << tool->stderrText();
}

TEST_F(TestbedRun, UpdateModeCheckReportsAMissingDevice) {
    givenAppBin(sampleImage(10));
    givenPorts({(dir / "no-such-port").string()});

    expectLines(runToEnd({"-fn", "bl"}),
                concat({header(),
                        {"切换到测试模式", "Serial open error No such file or directory",
                         "切换到测试模式失败", "End"}}));
}

TEST_F(TestbedRun, ProbeOnlyFindsTheDeviceAndSendsNothingMore) {
    FakeDevice device;
    givenAppBin(sampleImage(10));
    givenPorts({device.portPath()});

    expectLines(runToEnd({"-fn", "t", "-id", "-1"}),
                concat({header(), {"Device res correct", "End"}}));
    const auto frames = device.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].fileId, 0xFF);
    EXPECT_FALSE(mentionsAnImage(tool->stderrLines())) << "t sends no image";
}

TEST_F(TestbedRun, PortsBeforeTheDeviceThatCannotBeOpenedAreSkipped) {
    FakeDevice device;
    FakeDevice busy;
    // Another program holds this port.
    const int holder = ::open(busy.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    givenAppBin(sampleImage(10));
    givenPorts({(dir / "missing").string(), busy.portPath(), device.portPath()});

    expectLines(runToEnd({"-fn", "t"}), concat({header(),
                                                {"Serial open error No such file or directory",
                                                 "Serial open error Device or resource busy",
                                                 "Device res correct", "End"}}));
    EXPECT_EQ(busy.frameCount(), 0u);
    ::close(holder);
}

// A terminal program keeps the first port open, without a lock: it is busy, gets no
// byte, and keeps its settings (cooked, as a new terminal's); the device behind it is
// found and updated.
TEST_F(TestbedRun, APortAnotherProgramHoldsIsBusyAndUntouched) {
    testsupport::HeldTerminal held;
    const termios before = held.settings();
    FakeDevice device;
    givenAppBin(sampleImage(3000));
    givenPorts({held.path(), device.portPath()});

    expectLines(
        runToEnd({}),
        concat({header(),
                {"Serial open error Device or resource busy", "Device res correct", "Fw update"},
                updateBlock(app, 0),
                {"End"}}));
    // The first advice says what to do: close the program, named, that holds the port.
    const Lines errors = tool->stderrLines();
    const auto advice = std::find_if(errors.begin(), errors.end(), [](const std::string& line) {
        return !line.starts_with("./app.bin:");
    });
    ASSERT_NE(advice, errors.end()) << tool->stderrText();
    EXPECT_EQ(*advice, "Close sleep (pid " + std::to_string(held.holderPid()) + "), which holds " +
                           held.path() + ", and run otaflash again.")
        << tool->stderrText();
    EXPECT_EQ(held.written(), Bytes{});
    EXPECT_TRUE(testsupport::sameSettings(held.settings(), before));
    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(0), app);
}

TEST_F(TestbedRun, SilentPortIsReportedAndLetGo) {
    FakeDeviceOptions silentOptions;
    silentOptions.silent = true;
    FakeDevice silent(silentOptions);
    givenAppBin(sampleImage(10));
    givenPorts({silent.portPath()});

    const termios before = silent.lineSettings();
    expectLines(runToEnd({"-fn", "t"}), concat({header(), {"Device res error", "End"}}));
    EXPECT_EQ(silent.frameCount(), 1u);
    EXPECT_TRUE(testsupport::sameSettings(silent.lineSettings(), before))
        << "the port's settings were not given back";
    // The tool let go of the port that was not the device: another program can lock it.
    const int other = ::open(silent.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// Standard output is the report as ever; standard error ends by saying that nothing was
// sent (and, before that, whatever the MIDI system of the machine did).
TEST_F(TestbedRun, NoPortsMeansNoUpdate) {
    givenAppBin(sampleImage(10));
    givenPorts({});
    runToEnd({"-fn", "u"});
    EXPECT_EQ(tool->stdoutText(), "Ver 1.8\nFound app firmware, length 10\nEnd\n");
    EXPECT_TRUE(
        tool->waitForStderrLine("No device answered on any serial port: nothing was sent.", 5s))
        << tool->stderrText();
}

struct PortListFailure {
    const char* name;
    bool setVariable;
    std::string expectedError;  // after the date and time
};

void PrintTo(const PortListFailure& failure, std::ostream* os) {
    *os << failure.name;
}

class PortListFailures : public TestbedRun, public testing::WithParamInterface<PortListFailure> {};

TEST_P(PortListFailures, EndTheProcessWithADatedLine) {
    givenAppBin(sampleImage(10));
    start({"-fn", "t"}, GetParam().setVariable);  // no "ports" file is written
    const auto status = tool->waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    expectLines(tool->stdoutLines(), header());  // no "End"
    // Standard error also carries the MIDI library's messages: find the dated line.
    const std::regex dated(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
    std::smatch match;
    const Lines errors = tool->stderrLines();
    const auto line = std::find_if(errors.begin(), errors.end(), [&](const std::string& text) {
        return std::regex_match(text, match, dated);
    });
    ASSERT_NE(line, errors.end()) << tool->stderrText();
    const std::string expected =
        GetParam().setVariable ? "open " + (dir / "ports").string() + ": No such file or directory"
                               : GetParam().expectedError;
    EXPECT_EQ(match[1].str(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortListFailures,
                         testing::Values(PortListFailure{"NoVariable", false,
                                                         "OTAFLASH_TEST_PORTS is not set"},
                                         PortListFailure{"NoFile", true, ""}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(TestbedRun, DeviceFallingSilentMidTransferIsNeverActivated) {
    FakeDeviceOptions options;
    options.silentFromFrame = 2;
    FakeDevice device(options);
    givenAppBin(sampleImage(4 * 1024));
    givenPorts({device.portPath()});

    const Lines lines = runToEnd({});
    Lines expected = concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0)});
    expected.resize(expected.size() - 3);  // up to "Wipe time"
    expected.push_back(
        "Update stopped: the device sent nothing for 10s during the transfer; the image was not "
        "activated");
    expected.push_back("End");
    expectLines(lines, expected);
    EXPECT_EQ(device.activations(0), 0u);
    EXPECT_EQ(framesOf(device.frames(), FakeCommand::data).size(), 3u);
}

// Watches paths for opens by anyone (inotify's IN_OPEN).
class OpenWatch {
  public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool add(const std::string& path) {
        return fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
    }

    // The opens seen so far, after waiting `settle` for late events.
    size_t opens(std::chrono::milliseconds settle = 200ms) {
        pollfd ready{fd_, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(settle.count()));
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++opens_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opens_;
    }

  private:
    int fd_;
    size_t opens_ = 0;
};

// Three silent ports listed ahead of the device: a built-in UART, a Bluetooth link and
// another instrument's USB port. The device's own USB port is probed first, found one
// second into discovery, and no other port is ever opened.
TEST_F(TestbedRun, TheDevicesOwnUsbPortIsProbedFirstAndNoOtherIsOpened) {
    FakeDeviceOptions silentOptions;
    silentOptions.silent = true;
    FakeDevice uart(silentOptions), bluetooth(silentOptions), arduino(silentOptions);
    FakeDevice device;
    OpenWatch watch;
    for (const FakeDevice* silent : {&uart, &bluetooth, &arduino})
        ASSERT_TRUE(watch.add(silent->portPath())) << silent->portPath();
    givenAppBin(sampleImage(10));
    givenPorts({uart.portPath() + "\tother", bluetooth.portPath() + "\tbluetooth",
                arduino.portPath() + "\tusb\t2341", device.portPath() + "\tusb\t303a"});

    const auto started = std::chrono::steady_clock::now();
    start({"-fn", "t"});
    ASSERT_TRUE(tool->waitForStdoutLine("Device res correct", runTimeout)) << tool->stdoutText();
    const std::chrono::duration<double> found = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(tool->waitForStdoutLine("End", 10s)) << tool->stdoutText();
    expectLines(tool->stdoutLines(), concat({header(), {"Device res correct", "End"}}));
    RecordProperty("seconds_to_device", std::to_string(found.count()));

    EXPECT_EQ(device.frameCount(), 1u);
    for (const FakeDevice* silent : {&uart, &bluetooth, &arduino})
        EXPECT_EQ(silent->frameCount(), 0u) << silent->portPath();
    EXPECT_EQ(watch.opens(), 0u) << "a port listed ahead of the device was opened";
    // The watch sees an open when there is one.
    ::close(::open(arduino.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    EXPECT_EQ(watch.opens(), 1u);
}

// A port file line that names a kind the test bed does not know is a broken test setup:
// the port list cannot be read.
TEST_F(TestbedRun, PortFileWithAnUnknownKindIsUnreadable) {
    givenAppBin(sampleImage(10));
    givenPorts({"/dev/null\tusb\t303a", "/dev/ttyS0\tserial"});
    start({"-fn", "t"});
    const auto status = tool->waitForExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_NE(tool->stderrText().find(" " + (dir / "ports").string() +
                                      " line 2: unknown port kind \"serial\"\n"),
              std::string::npos)
        << tool->stderrText();
}

// CPU time of a process so far, user and system, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields 14 and 15 (utime, stime) follow the command name in parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A jammed USB adapter listed before the device: its set frame cannot be written, so it
// gives no answer, and the device behind it is found and updated.
TEST_F(TestbedRun, AJammedPortBeforeTheDeviceIsLetGo) {
    FakeDevice jammed;
    jammed.jam();
    FakeDevice device;
    givenAppBin(sampleImage(3000));
    givenPorts({jammed.portPath(), device.portPath()});

    expectLines(runToEnd({}), concat({header(),
                                      {"Device res error", "Device res correct", "Fw update"},
                                      updateBlock(app, 0),
                                      {"End"}}));
    EXPECT_EQ(jammed.frameCount(), 0u);
    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(0), app);
    // Let go at once: another program can take the jammed port.
    const int other = ::open(jammed.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

// A port that stops taking data in the middle of the transfer: the update stops within
// its bound, without spinning, and the image is never activated.
TEST_F(TestbedRun, APortJammedMidTransferIsNeverActivated) {
    FakeDeviceOptions options;
    options.jamAtFrame = 2;
    FakeDevice device(options);
    givenAppBin(sampleImage(5 * 1024));
    givenPorts({device.portPath()});

    start({});
    ASSERT_TRUE(tool->waitForStdout(
        [](const std::string& out) { return out.find("\nWipe time ") != std::string::npos; },
        runTimeout));
    const long ticksBefore = cpuTicks(tool->pid());
    ASSERT_TRUE(tool->waitForStdoutLine("End", 30s)) << tool->stdoutText();
    const long ticksWaiting = cpuTicks(tool->pid()) - ticksBefore;

    Lines expected = concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0)});
    expected.resize(expected.size() - 3);  // up to "Wipe time"
    expected.push_back(
        "Update stopped: the device took no data for 10s during the transfer; the image was not "
        "activated");
    expected.push_back("End");
    expectLines(tool->stdoutLines(), expected);
    EXPECT_EQ(device.activations(0), 0u);
    EXPECT_EQ(framesOf(device.frames(), FakeCommand::data).size(), 3u);
    EXPECT_LE(ticksWaiting, 5) << "10 s of waiting for a jammed port took "
                               << ticksWaiting * 1000 / ::sysconf(_SC_CLK_TCK) << " ms of CPU";
}

// --- What is not the tool's: its console and its port ------------------------------

// Every frame of one update, and nothing else: no line of the report among them. (The
// flush before each frame discards text written before it; "End" comes after the last.)
void expectOneWholeUpdate(const FakeDevice& device, const Bytes& app) {
    ASSERT_TRUE(device.waitForFrames(
        [](const std::vector<FakeFrame>& seen) {
            return !framesOf(seen, FakeCommand::activate).empty();
        },
        runTimeout))
        << "no activate frame";
    EXPECT_FALSE(device.waitForFrames(device.frameCount() + 1, 1s)) << "more after the activation";
    const auto frames = device.frames();
    for (const FakeFrame& frame : frames) EXPECT_TRUE(frame.valid) << frame.problem;
    EXPECT_EQ(framesOf(frames, FakeCommand::data).size(), (app.size() + 1023) / 1024);
    EXPECT_EQ(device.image(0), app);
    EXPECT_EQ(device.activations(0), 1u);
}

struct ReaderCase {
    const char* name;
    std::string script;
    std::string lastLineRead;  // empty: the reader read nothing
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadersGoingAway : public TestbedRun, public testing::WithParamInterface<ReaderCase> {};

// A reader that goes away (otaflash | head) takes the rest of the report with it, and
// nothing else: the update goes on to its activation. (The JACK library blocks SIGPIPE
// in the thread that triggers, so here only a reader gone before the trigger shows what
// the signal would do; after "Wipe flash" it does so on a computer without JACK.)
TEST_P(ReadersGoingAway, StopNoUpdate) {
    FakeDevice device;
    givenAppBin(sampleImage(5000));
    givenPorts({device.portPath()});

    startThroughBash(GetParam().script, {});
    expectOneWholeUpdate(device, app);
    const Lines read = tool->stdoutLines();
    EXPECT_EQ(read.empty() ? "" : read.back(), GetParam().lastLineRead);
    EXPECT_TRUE(tool->running()) << "signal " << tool->terminationSignal();
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ReadersGoingAway,
    testing::Values(
        ReaderCase{"AfterWipeFlash", R"(exec "$0" "$@" > >(sed '/^Wipe flash$/q'))", "Wipe flash"},
        ReaderCase{"BeforeTheStart", R"(exec 3> >(exit 0); wait $!; exec "$0" "$@" >&3 3>&-)", ""}),
    [](const auto& c) { return std::string(c.param.name); });

struct ClosedDescriptorCase {
    const char* name;
    std::string redirection;
    bool reportSeen;
};

void PrintTo(const ClosedDescriptorCase& c, std::ostream* os) {
    *os << c.name;
}

class ClosedDescriptors : public TestbedRun,
                          public testing::WithParamInterface<ClosedDescriptorCase> {};

// The serial port would take the lowest free descriptor: with standard output closed,
// the report would go down the line between the frames.
TEST_P(ClosedDescriptors, SendNoTextToTheDevice) {
    FakeDevice device;
    givenAppBin(sampleImage(3000));
    givenPorts({device.portPath()});

    startThroughBash(R"(exec "$0" "$@" )" + GetParam().redirection, {});
    expectOneWholeUpdate(device, app);
    if (GetParam().reportSeen) {
        ASSERT_TRUE(tool->waitForStdoutLine("End", runTimeout)) << tool->stdoutText();
        expectLines(
            tool->stdoutLines(),
            concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0), {"End"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedDescriptors,
                         testing::Values(ClosedDescriptorCase{"StandardInput", "<&-", true},
                                         ClosedDescriptorCase{"StandardOutput", ">&-", false},
                                         ClosedDescriptorCase{"StandardError", "2>&-", true}),
                         [](const auto& c) { return std::string(c.param.name); });

struct HangUpCase {
    const char* name;
    bool atWipe;  // else at data frame 2
};

void PrintTo(const HangUpCase& c, std::ostream* os) {
    *os << c.name;
}

class PortsHangingUp : public TestbedRun, public testing::WithParamInterface<HangUpCase> {};

// An adapter unplugged: the port fails its reads at once, and the update stops there,
// blaming the port, instead of waiting out the device's silence bound (10 s for a frame,
// 2 minutes for the wipe) for an answer that cannot come.
TEST_P(PortsHangingUp, StopTheUpdateAtOnceBlamingThePort) {
    FakeDeviceOptions options;
    if (GetParam().atWipe)
        options.vanishAtWipe = true;
    else
        options.vanishAtFrame = 2;
    FakeDevice device(options);
    givenAppBin(sampleImage(5 * 1024));
    givenPorts({device.portPath()});

    start({});
    ASSERT_TRUE(device.waitUntil([&] { return device.vanished(); }, runTimeout));
    const auto vanishedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(tool->waitForStdout(
        [](const std::string& out) { return out.find("\nUpdate stopped: ") != std::string::npos; },
        30s))
        << tool->stdoutText();
    EXPECT_LT(std::chrono::steady_clock::now() - vanishedAt, 2s);
    ASSERT_TRUE(tool->waitForStdoutLine("End", 5s));

    Lines expected = concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0)});
    expected.resize(expected.size() - (GetParam().atWipe ? 4 : 3));  // to "Wipe flash" or "time"
    expected.push_back("Update stopped: the port failed (Input/output error) during the " +
                       std::string(GetParam().atWipe ? "wipe" : "transfer") +
                       "; the image was not activated");
    expected.push_back("End");
    expectLines(tool->stdoutLines(), expected);
    EXPECT_EQ(device.activations(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Moments, PortsHangingUp,
                         testing::Values(HangUpCase{"DuringTheWipe", true},
                                         HangUpCase{"AtDataFrameTwo", false}),
                         [](const auto& c) { return std::string(c.param.name); });

// --- Ended from outside: every port as it was -----------------------------------------

// Whether the terminal at `path` is in exclusive use. The tool has gone: opening the
// line now holds nothing up (and root gets past exclusive use to ask).
bool exclusive(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    int flag = 1;
    ::ioctl(fd, TIOCGEXCL, &flag);
    ::close(fd);
    return flag != 0;
}

struct EndingCase {
    const char* name;
    int signal;
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class EndedAfterEnd : public TestbedRun, public testing::WithParamInterface<EndingCase> {};

// The user closes the tool after "End": the device's port gets back the settings it
// had, byte for byte, and exclusive use ends; the status is the signal's.
TEST_P(EndedAfterEnd, GivesThePortBackAndEndsByTheSignal) {
    FakeDevice device;
    const termios before = device.lineSettings();  // through the master: no new opener
    givenAppBin(sampleImage(10));
    givenPorts({device.portPath()});

    expectLines(runToEnd({"-fn", "t"}), concat({header(), {"Device res correct", "End"}}));
    ASSERT_FALSE(testsupport::sameSettings(device.lineSettings(), before)) << "raw while in use";
    tool->sendSignal(GetParam().signal);
    ASSERT_TRUE(tool->waitForExit(10s).has_value());
    EXPECT_EQ(tool->terminationSignal(), GetParam().signal);
    EXPECT_TRUE(testsupport::sameSettings(device.lineSettings(), before));
    EXPECT_FALSE(exclusive(device.portPath()));
    // No image is on its way: nothing to say of the device's update mode.
    EXPECT_EQ(tool->stderrText().find("Stopped:"), std::string::npos) << tool->stderrText();
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EndedAfterEnd,
    testing::Values(EndingCase{"Interrupted", SIGINT}, EndingCase{"Terminated", SIGTERM},
                    EndingCase{"HungUp", SIGHUP}, EndingCase{"Quit", SIGQUIT},
                    // The rest also end a process that does not handle them.
                    EndingCase{"User1", SIGUSR1}, EndingCase{"User2", SIGUSR2},
                    EndingCase{"Alarm", SIGALRM}, EndingCase{"VirtualTimer", SIGVTALRM},
                    EndingCase{"ProfilingTimer", SIGPROF}, EndingCase{"CpuLimit", SIGXCPU},
                    EndingCase{"FileSizeLimit", SIGXFSZ}, EndingCase{"Poll", SIGPOLL},
                    EndingCase{"PowerFailure", SIGPWR}, EndingCase{"StackFault", SIGSTKFLT}),
    [](const auto& c) { return std::string(c.param.name); });

// A second signal while the first one is being handled: the port is given back once,
// and the process ends by the first signal. The handling is made to last (strace holds
// the handler's raise of the signal for a second; a pseudo-terminal gives the drain
// nothing to wait for), and the second signal has the lower number, so that it would be
// the one delivered first if it were let through.
TEST_F(TestbedRun, ASecondSignalDuringTheHandlingDoesNotNameTheEnd) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no strace";
    FakeDevice device;
    const termios before = device.lineSettings();
    givenAppBin(sampleImage(10));
    givenPorts({device.portPath()});

    tool = std::make_unique<ChildProcess>(
        std::vector<std::string>{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=tgkill",
                                 "-e", "inject=tgkill:delay_enter=1000000", "--",
                                 testsupport::builtProgram("otaflash-testbed").string(), "-fn",
                                 "t"},
        dir.path().string(),
        std::vector<std::pair<std::string, std::string>>{
            {"OTAFLASH_TEST_PORTS", (dir / "ports").string()}});
    ASSERT_TRUE(tool->waitForStdoutLine("End", runTimeout)) << tool->stdoutText();
    std::ifstream children("/proc/" + std::to_string(tool->pid()) + "/task/" +
                           std::to_string(tool->pid()) + "/children");
    pid_t traced = 0;
    ASSERT_TRUE(children >> traced) << "no traced process";

    ASSERT_EQ(::kill(traced, SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(tool->running()) << "the first signal's handling did not last";
    ASSERT_EQ(::kill(traced, SIGINT), 0);
    ASSERT_TRUE(tool->waitForExit(10s).has_value());
    EXPECT_EQ(tool->terminationSignal(), SIGTERM);  // strace ends as what it traced did
    EXPECT_TRUE(testsupport::sameSettings(device.lineSettings(), before));
    EXPECT_FALSE(exclusive(device.portPath()));
}

// A closed terminal in the middle of the transfer: the update goes on to its activation
// and "End"; only then does the tool give its port back and end by the hang-up.
TEST_F(TestbedRun, AHangUpDuringTheTransferWaitsForTheEnd) {
    FakeDevice device(slowWriter());
    const termios before = device.lineSettings();
    ASSERT_TRUE(startAndAwaitTheTransfer(device));
    tool->sendSignal(SIGHUP);
    ASSERT_TRUE(tool->waitForExit(runTimeout).has_value()) << tool->stdoutText();
    EXPECT_EQ(tool->terminationSignal(), SIGHUP);
    expectLines(
        tool->stdoutLines(),
        concat({header(), {"Device res correct", "Fw update"}, updateBlock(app, 0), {"End"}}));
    EXPECT_TRUE(waitForActivate(device));
    EXPECT_EQ(device.image(0), app);
    EXPECT_EQ(device.activations(0), 1u);
    EXPECT_TRUE(testsupport::sameSettings(device.lineSettings(), before));
    EXPECT_FALSE(exclusive(device.portPath()));
}

// Ctrl-C in the middle of the transfer ends the tool at once, the port given back; the
// last line on standard error says where that leaves the device and what to do.
TEST_F(TestbedRun, CtrlCDuringTheTransferSaysTheDeviceWaitsInItsUpdateMode) {
    FakeDevice device(slowWriter());
    const termios before = device.lineSettings();
    ASSERT_TRUE(startAndAwaitTheTransfer(device));
    tool->sendSignal(SIGINT);
    ASSERT_TRUE(tool->waitForExit(5s).has_value()) << tool->stdoutText();
    EXPECT_EQ(tool->terminationSignal(), SIGINT);
    const Lines errors = tool->stderrLines();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              "Stopped: the device waits in its update mode. Run otaflash again to finish the "
              "update.");
    EXPECT_EQ(device.activations(0), 0u);
    EXPECT_TRUE(testsupport::sameSettings(device.lineSettings(), before));
}

// A line held by a program this user cannot see (root's, in cooked mode, with no lock):
// the tool, run as nobody, takes it for a free port and probes it. Interrupted during the
// probe, it gives the line back as it was: cooked, and not exclusive, or the next user's
// open would find it busy.
TEST_F(TestbedRun, InterruptedDuringTheProbeOfAnotherProgramsLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold the line where nobody cannot see";
    testsupport::HeldTerminal held;
    ASSERT_EQ(::chmod(held.path().c_str(), 0666), 0);
    const termios before = held.settings();
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(testsupport::builtProgram("otaflash-testbed"),
                               dir / "otaflash-testbed");
    givenAppBin(sampleImage(10));
    givenPorts({held.path()});

    tool = std::make_unique<ChildProcess>(
        std::vector<std::string>{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 "--", (dir / "otaflash-testbed").string(), "-fn", "t"},
        dir.path().string(),
        std::vector<std::pair<std::string, std::string>>{
            {"OTAFLASH_TEST_PORTS", (dir / "ports").string()}});
    const auto deadline = std::chrono::steady_clock::now() + runTimeout;
    while (held.written().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(testsupport::sameSettings(held.settings(), before)) << "the probe has not begun";
    tool->sendSignal(SIGINT);
    ASSERT_TRUE(tool->waitForExit(10s).has_value());
    EXPECT_EQ(tool->terminationSignal(), SIGINT);
    EXPECT_TRUE(testsupport::sameSettings(held.settings(), before));
    EXPECT_FALSE(exclusive(held.path()));
}

}  // namespace
