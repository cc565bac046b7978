// The whole device: a MIDI instrument on a private JACK server that the update-mode
// message switches to its update mode, its serial port showing up and going, its reboot.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "link/crc.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/fakedev/tool_side.hpp"
#include "tests/support/child_process.hpp"
#include "tests/trigger/jack_harness.hpp"

// GoogleTest finds this overload through the argument's type and prints a word where a failed
// comparison of modes would otherwise show a bare value. It stands outside the unnamed namespace
// so that lookup by FakeMode's own scope reaches it.
void PrintTo(FakeMode mode, std::ostream* out) {
    // Indexed by the enumerator's value, so the words must keep the order of FakeMode's
    // enumerators and cover each of them; an added mode needs a word here, or the lookup reads
    // past the array.
    static constexpr const char* names[] = {"normal", "switching", "update", "rebooting"};
    *out << names[static_cast<int>(mode)];
}

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Long enough that a test can still catch the switching state after the message was received, and
// the lower bound that the first test measures.
constexpr auto attachDelay = 300ms;
// Tests have to observe the rebooting state while it lasts, so a much smaller value would let them
// miss it.
constexpr auto rebootTime = 300ms;

// F0, the text, F7.
Bytes sysEx(std::string_view text) {
    // Filling with F0 sets the first byte; the text then overwrites from index 1 and F7 replaces
    // the last byte. The 12 letters of "otaUpdateApp" give 14 bytes.
    Bytes message(text.size() + 2, 0xF0);
    std::copy(text.begin(), text.end(), message.begin() + 1);
    message.back() = 0xF7;
    return message;
}

// The near misses in the first test are derived from these bytes, so each differs from the real
// message in one respect.
const Bytes updateMessage = sysEx("otaUpdateApp");

// Works on its own copy, so updateMessage stays whole. The argument must not be empty, since
// pop_back needs an element.
Bytes withoutLast(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

Bytes followedBy(Bytes bytes, uint8_t more) {
    bytes.push_back(more);
    return bytes;
}

struct IgnoredMessage {
    const char* what;
    Bytes bytes;
};

// Each test gets its own server and its own directory, so neither MIDI names nor port files of
// tests running side by side can meet. A test starts the device first and connects the sender
// second, because the sender's destination is the device's input.
class WholeDevice : public testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<JackServer>(uniqueJackServerName());
        // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
        // copes with the device and sender that were not created yet.
        ASSERT_TRUE(server_->waitUntilReady(10s)) << "jackd did not start:\n" << server_->log();
    }

    void TearDown() override {
        sender_.reset();  // the clients leave before the server goes
        device_.reset();
        server_.reset();
    }

    // The fixture owns the device; the reference stays good until TearDown or another call of this
    // method replaces it. With keepMidi false the tests expect the MIDI input to vanish in update
    // mode.
    FakeDevice& startDevice(FakeAttach attach, bool keepMidi = false) {
        FakeDeviceOptions options;
        options.midi = FakeMidiSide{server_->name(), "otaflash-fakedev", attach,
                                    attachDelay,     rebootTime,         keepMidi};
        options.portFile = portFile();
        device_ = std::make_unique<FakeDevice>(options);
        return *device_;
    }

    // A MIDI output of the computer, connected to the device's input.
    void connectSender(const std::string& destination) {
        // A second call replaces the sender, as the reboot test needs. The new one is constructed
        // before the old one is destroyed, so for a moment both are clients of the server.
        sender_ = std::make_unique<MidiSender>(server_->name(), destination);
        ASSERT_TRUE(sender_->ok()) << sender_->problem();
    }

    // Sends a message and waits until the device has taken it in.
    void sendToDevice(const Bytes& message) {
        // The count is taken before sending; taken afterwards, it could already include the
        // message and the wait below would run into its timeout. Ignored messages count too, which
        // lets a test know that the device has seen one before it checks that nothing changed.
        const size_t before = device_->midiMessages().size();
        ASSERT_TRUE(sender_->send(message, 5s)) << "the JACK server stopped cycling";
        ASSERT_TRUE(device_->waitUntil([&] { return device_->midiMessages().size() > before; }, 5s))
            << "the device never received it";
        // Holds as long as nobody else sends to the device meanwhile: the newest message is then
        // the one just sent.
        EXPECT_EQ(device_->midiMessages().back(), message);
    }

    bool waitForMode(FakeMode mode, std::chrono::milliseconds timeout = 5s) {
        return device_->waitUntil([&] { return device_->mode() == mode; }, timeout);
    }

    std::string portFile() const { return (dir_ / "ports").string(); }

    Lines portList() const {
        Lines lines;
        // A file that does not exist fails to open and yields no lines, so an empty list means
        // either no file or an empty one.
        std::ifstream in(portFile());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Announces, wipes, sends and activates an image as the tool does.
    void sendImage(const RawPort& port, const Bytes& image, uint8_t fileId) {
        // Each answer is read in full before the next frame goes out, so the byte counts 24, 11
        // and 18 belong to the set, wipe and data frame just written. An ASSERT leaves this method
        // only, hence the ASSERT_NO_FATAL_FAILURE around its calls.
        const auto size = static_cast<uint32_t>(image.size());
        port.write(asBytes(buildSetFrame(fileId, size, crc(image), 1024)));
        ASSERT_EQ(port.readAll(24, 3s).size(), 24u);
        port.write(asBytes(buildWipeFrame(fileId)));
        ASSERT_EQ(port.readAll(11, 3s).size(), 11u);
        // The last chunk is whatever remains: 2500 bytes go out at offsets 0, 1024 and 2048 as
        // 1024, 1024 and 452 bytes. An empty image sends no data frame.
        for (uint32_t offset = 0; offset < size; offset += 1024) {
            port.write(dataFrame(offset,
                                 std::span(image).subspan(offset, std::min(1024u, size - offset))));
            ASSERT_EQ(port.readAll(18, 3s).size(), 18u);
        }
        // No answer is read for this frame; the device's own count of activations shows that it
        // arrived.
        port.write(asBytes(buildActivateFrame(fileId)));
        ASSERT_TRUE(device_->waitUntil([&] { return device_->activations(fileId) > 0; }, 3s));
    }

    // Declared first and therefore destroyed last, so the directory outlives the device that
    // writes its port file there.
    testsupport::TempDir dir_{"otaflash-device"};
    std::unique_ptr<JackServer> server_;
    std::unique_ptr<FakeDevice> device_;
    std::unique_ptr<MidiSender> sender_;
};

TEST_F(WholeDevice, OnlyTheExactUpdateModeMessageSwitchesIt) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    ASSERT_NO_FATAL_FAILURE(connectSender(device.midiPortName()));

    // Ordinary channel messages come first, then messages that miss the real one by a letter, by
    // case, by a missing end or start, or by something extra. The last two catch a comparison that
    // stops at the expected length.
    const IgnoredMessage ignored[] = {
        {"note on", {0x90, 0x3C, 0x64}},
        {"note off", {0x80, 0x3C, 0x00}},
        {"controller", {0xB0, 0x07, 0x64}},
        {"program change", {0xC0, 0x05}},
        {"another System Exclusive message", {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},
        {"one letter different", sysEx("otaUpdateApq")},
        {"other case", sysEx("otaupdateapp")},
        {"truncated: no F7", withoutLast(updateMessage)},
        {"truncated: text cut short", sysEx("otaUpdateAp")},
        {"no F0", Bytes(updateMessage.begin() + 1, updateMessage.end())},
        {"longer: text extended", sysEx("otaUpdateApp2")},
        {"longer: a byte after F7", followedBy(updateMessage, 0x00)},
    };
    // The mode is read after sendToDevice has seen the message arrive, so a normal mode means it
    // was ignored and not merely late.
    for (const IgnoredMessage& message : ignored) {
        SCOPED_TRACE(message.what);
        ASSERT_NO_FATAL_FAILURE(sendToDevice(message.bytes));
        EXPECT_EQ(device.mode(), FakeMode::normal);
    }
    EXPECT_TRUE(portList().empty());

    // Taken before the send, so the measured time includes the whole delay and the comparison with
    // attachDelay below cannot fail through a late start of the clock.
    const auto sentAt = Clock::now();
    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    // Read without waiting: the mode must have changed by the time the message is counted, and the
    // 300 ms delay leaves room to see it.
    EXPECT_EQ(device.mode(), FakeMode::switching);
    EXPECT_EQ(device.portPath(), "") << "a re-attaching port appears only after its delay";
    ASSERT_TRUE(waitForMode(FakeMode::update));
    EXPECT_GE(Clock::now() - sentAt, attachDelay);
    const std::string port = device.portPath();
    EXPECT_EQ(portList(), Lines{port});
    RawPort tool(port);
    // A complete 24-byte answer shows that the announced path leads to a device that is reading,
    // not just to an existing terminal.
    tool.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    EXPECT_EQ(tool.readAll(24, 3s).size(), 24u);

    // It re-enumerated: its MIDI input went with the switch.
    EXPECT_FALSE(device.midiPortPresent());
}

// A composite device keeps its MIDI input beside its serial port; in its update mode it
// no longer listens for the message.
TEST_F(WholeDevice, CompositeDeviceKeepsItsMidiInputAndIgnoresTheMessageInUpdateMode) {
    FakeDevice& device = startDevice(FakeAttach::reattaching, true);
    ASSERT_NO_FATAL_FAILURE(connectSender(device.midiPortName()));
    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    ASSERT_TRUE(waitForMode(FakeMode::update));
    const std::string port = device.portPath();
    EXPECT_TRUE(device.midiPortPresent());

    // sendToDevice insists that the message arrives, so this proves that the input still receives
    // while the message has no effect.
    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    EXPECT_EQ(device.mode(), FakeMode::update);
    EXPECT_EQ(device.portPath(), port);
}

// The support image goes in without a reboot, since the app image follows on the same
// port; the app image's activation reboots the device, whose port then goes. Back in
// normal mode it switches again, and keeps what it received.
TEST_F(WholeDevice, ReattachingPortGoesAtTheRebootAndComesBackAfterTheNextSwitch) {
    FakeDevice& device = startDevice(FakeAttach::reattaching);
    // Kept from before the switch, to be compared with the name after the reboot and used for the
    // second connection.
    const std::string midiName = device.midiPortName();
    ASSERT_NO_FATAL_FAILURE(connectSender(midiName));
    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    ASSERT_TRUE(waitForMode(FakeMode::update));
    EXPECT_FALSE(device.midiPortPresent());

    const Bytes support = testImage(3000);
    const Bytes app = testImage(2500);
    {
        RawPort tool(device.portPath());
        ASSERT_NO_FATAL_FAILURE(sendImage(tool, support, 2));
        EXPECT_EQ(device.mode(), FakeMode::update);
        // The images have different lengths, 3000 and 2500 bytes, so a mix-up of file 2 and file 0
        // would show in the comparisons at the end.
        ASSERT_NO_FATAL_FAILURE(sendImage(tool, app, 0));
        // sendImage returns once the activation is counted, which need not be the moment the mode
        // changes, so the mode is waited for.
        EXPECT_TRUE(waitForMode(FakeMode::rebooting));
        EXPECT_EQ(device.portPath(), "");
        EXPECT_TRUE(portList().empty());
        EXPECT_TRUE(tool.read(1s).empty()) << "the tool's port has hung up";
    }
    // This clock starts after the reboot did, later by the checks above. The comparison therefore
    // allows 50 ms and asks for at least 250 of the 300 ms.
    const auto rebootedAt = Clock::now();
    ASSERT_TRUE(waitForMode(FakeMode::normal));
    EXPECT_GE(Clock::now() - rebootedAt, rebootTime - 50ms);
    // One reboot for two activations: the support image's did not cause any.
    EXPECT_EQ(device.reboots(), 1u);
    EXPECT_TRUE(device.midiPortPresent());
    EXPECT_EQ(device.midiPortName(), midiName) << "back under the same name";

    // The old connection went with the old port: the computer's output connects anew.
    ASSERT_NO_FATAL_FAILURE(connectSender(midiName));
    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    ASSERT_TRUE(waitForMode(FakeMode::update));
    EXPECT_EQ(portList(), Lines{device.portPath()});
    RawPort again(device.portPath());
    again.write(asBytes(buildSetFrame(0, 2500, 0xFFFF, 1024)));  // the tool's probe
    EXPECT_EQ(again.readAll(24, 3s).size(), 24u);
    // Compared after the new set frame for file 0, so the test also requires that announcing a
    // file leaves the stored image as it was.
    EXPECT_EQ(device.image(2), support);
    EXPECT_EQ(device.image(0), app);
    for (const FakeFrame& frame : device.frames()) EXPECT_TRUE(frame.valid) << frame.problem;
}

// An always-present port is there from the start, but the device reads it only in its
// update mode: what comes before the switch waits on the line, as in a UART's buffer.
TEST_F(WholeDevice, AlwaysPresentPortIsReadOnlyInUpdateMode) {
    FakeDevice& device = startDevice(FakeAttach::alwaysPresent);
    const std::string port = device.portPath();
    ASSERT_NE(port, "");
    EXPECT_EQ(portList(), Lines{port});
    ASSERT_NO_FATAL_FAILURE(connectSender(device.midiPortName()));

    RawPort tool(port);
    // Written in normal mode and deliberately left on the line; its answer is collected after the
    // switch.
    tool.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    EXPECT_TRUE(tool.read(500ms).empty()) << "no answer in normal mode";
    EXPECT_EQ(device.frameCount(), 0u);

    ASSERT_NO_FATAL_FAILURE(sendToDevice(updateMessage));
    // A plain check instead of waitForMode, because this kind of port has no attach delay to sit
    // through.
    EXPECT_EQ(device.mode(), FakeMode::update) << "an always-present port switches at once";
    EXPECT_EQ(tool.readAll(24, 3s).size(), 24u) << "the set frame that waited is answered";

    ASSERT_NO_FATAL_FAILURE(sendImage(tool, testImage(100), 0));
    EXPECT_TRUE(waitForMode(FakeMode::rebooting));
    EXPECT_EQ(device.portPath(), port) << "the port stays through the reboot";
    ASSERT_TRUE(waitForMode(FakeMode::normal));
    // The same descriptor is still in use, which shows that the line survived the reboot while the
    // device stopped reading it.
    tool.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    EXPECT_TRUE(tool.read(500ms).empty()) << "no answer in normal mode after the reboot";
    EXPECT_EQ(portList(), Lines{port});
}

// The program as a person runs it: the port's path on standard output when it appears,
// the device's life on standard error.
TEST_F(WholeDevice, ProgramTellsWhatTheDeviceDoes) {
    // Here the device lives in another process and device_ stays null, so the helpers that use it
    // are out of reach; the test goes by the program's output and the port file instead.
    testsupport::ChildProcess program({testsupport::builtProgram("otaflash-fakedev").string(),
                                       "--jack", server_->name(), "--port-file", portFile(),
                                       "--attach-delay", "300", "--reboot-time", "300", "--log"});
    // The sender can connect only to an input that exists, and this line of the log tells that the
    // program is ready for messages.
    ASSERT_TRUE(program.waitForStderr(
        [](const std::string& text) {
            return text.find("waiting for the update-mode message") != std::string::npos;
        },
        10s))
        << program.stderrText();
    ASSERT_NO_FATAL_FAILURE(connectSender("otaflash-fakedev:midi_in"));

    ASSERT_TRUE(sender_->send({0x90, 0x3C, 0x64}, 5s));
    ASSERT_TRUE(sender_->send(updateMessage, 5s));
    ASSERT_TRUE(program.waitForStdoutLineCount(1, 10s)) << program.stderrText();
    const std::string port = program.stdoutLines().front();
    // Searching backwards from position 0 can match at the very start alone, so this tests for a
    // prefix.
    EXPECT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;
    EXPECT_EQ(portList(), Lines{port});
    {
        // The tool holds the port open until the log reports normal mode, so the port has to go
        // while somebody is still using it.
        RawPort tool(port);
        ASSERT_NO_FATAL_FAILURE(tool.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024))));
        EXPECT_EQ(tool.readAll(24, 3s).size(), 24u);
        // Activating file 0 is enough for a reboot here; no data was sent for it.
        tool.write(asBytes(buildActivateFrame(0)));
        EXPECT_TRUE(program.waitForStderr(
            [](const std::string& text) {
                return text.find("back in normal mode") != std::string::npos;
            },
            10s));
    }
    EXPECT_TRUE(portList().empty());

    // The program is expected to treat SIGTERM as a request to finish and to exit with 0, after
    // which its log is complete.
    program.sendSignal(SIGTERM);
    EXPECT_EQ(program.waitForExit(10s), 0);
    const std::string log = program.stderrText();
    const std::vector<std::string> expectedInOrder = {"waiting for the update-mode message",
                                                      "MIDI 90 3C 64 ignored",
                                                      "switching to update mode",
                                                      "MIDI input otaflash-fakedev:midi_in gone",
                                                      "serial port " + port + " appeared",
                                                      "set file 0 length 0",
                                                      "activate file 0",
                                                      "rebooting",
                                                      "serial port " + port + " gone",
                                                      "MIDI input otaflash-fakedev:midi_in back",
                                                      "back in normal mode"};
    // Each search starts where the previous text was found, so a text that occurs only earlier in
    // the log counts as missing. Other lines may stand between the expected ones.
    size_t at = 0;
    for (const std::string& part : expectedInOrder) {
        at = log.find(part, at);
        // Leaves the test at the first missing text, so npos is not used as the start of another
        // search.
        ASSERT_NE(at, std::string::npos) << "\"" << part << "\" missing or out of order in:\n"
                                         << log;
    }
}

}  // namespace
