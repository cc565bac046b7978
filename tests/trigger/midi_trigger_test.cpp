// The trigger against a real MIDI system: a private JACK server per test and a
// receiver with three MIDI input ports, which are then the computer's only MIDI outputs.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/trigger/jack_harness.hpp"
#include "trigger/midi_trigger.hpp"

namespace {

using namespace std::chrono_literals;

constexpr size_t receiverPorts = 3;
// A port limit with room for the backend's own ports, the receiver and a few more.
constexpr unsigned int smallPortLimit = 16;

const std::vector<uint8_t> expectedMessage = {0xF0, 0x6F, 0x74, 0x61, 0x55, 0x70, 0x64,
                                              0x61, 0x74, 0x65, 0x41, 0x70, 0x70, 0xF7};

size_t countOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Makes the trigger (in this process) and the test's clients talk to `serverName`, and
// hides any ALSA sequencer of the machine, so that the private server is the only MIDI
// system the trigger can reach.
void useMidiSystem(const std::string& serverName) {
    forgetMidiApiChoice();
    setenv("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    setenv("ALSA_CONFIG_PATH", "/dev/null", 1);
}

class MidiTriggerTest : public ::testing::Test {
  protected:
    // Starts a server (portMax 0: jackd's default limit) and the receiver.
    void startMidiSystem(unsigned int portMax, size_t ports = receiverPorts,
                         std::chrono::milliseconds busyPerCycle = 0ms) {
        const std::string name = uniqueJackServerName();
        useMidiSystem(name);
        server_ = std::make_unique<JackServer>(name, portMax);
        ASSERT_TRUE(server_->waitUntilReady(10s)) << "jackd did not start:\n" << server_->log();
        receiver_ = std::make_unique<MidiReceiver>(name, ports, busyPerCycle);
        ASSERT_TRUE(receiver_->ok())
            << "receiver could not join the server: " << receiver_->problem() << "\njackd said:\n"
            << server_->log();
    }

    void SetUp() override { midiTrigger = {}; }

    // Calls the trigger, then lets the receiver finish two more process cycles: by then
    // every message the trigger handed to JACK has arrived, since its outputs are all
    // closed when it returns.
    void triggerAndSettle() {
        otaEnable();
        const uint64_t cycles = receiver_->cycles();
        ASSERT_TRUE(receiver_->waitFor(5s, [&] { return receiver_->cycles() >= cycles + 2; }))
            << "the JACK server stopped cycling";
    }

    // The receiving ports of all events, ordered by process cycle. Events of one cycle
    // are recorded in port order, which is all JACK tells about their relative order.
    std::vector<size_t> arrivalOrder() {
        std::vector<size_t> ports;
        for (const ReceivedEvent& event : receiver_->events()) {
            ports.push_back(event.port);
        }
        return ports;
    }

    std::vector<std::vector<uint8_t>> messagesOn(size_t port) {
        std::vector<std::vector<uint8_t>> messages;
        for (const ReceivedEvent& event : receiver_->events()) {
            if (event.port == port) {
                messages.push_back(event.bytes);
            }
        }
        return messages;
    }

    void TearDown() override {
        receiver_.reset();  // leave before the server goes
        server_.reset();
    }

    std::unique_ptr<JackServer> server_;
    std::unique_ptr<MidiReceiver> receiver_;
};

// --- every port, once per call, in port order -------------------------------------

class MidiTriggerCallsTest : public MidiTriggerTest, public ::testing::WithParamInterface<int> {};

TEST_P(MidiTriggerCallsTest, EveryPortGetsTheMessageOncePerCallInPortOrder) {
    const int calls = GetParam();
    ASSERT_NO_FATAL_FAILURE(startMidiSystem(0));

    std::vector<size_t> expectedOrder;
    std::vector<ConnectionChange> expectedConnections;
    for (int call = 0; call < calls; ++call) {
        ASSERT_NO_FATAL_FAILURE(triggerAndSettle());
        for (size_t port = 0; port < receiverPorts; ++port) {
            expectedOrder.push_back(port);
            expectedConnections.push_back({port, true});
        }
        // All outputs stay open until the last one is written, then close in opening order.
        for (size_t port = 0; port < receiverPorts; ++port) {
            expectedConnections.push_back({port, false});
        }
    }

    for (size_t port = 0; port < receiverPorts; ++port) {
        EXPECT_EQ(messagesOn(port), std::vector<std::vector<uint8_t>>(calls, expectedMessage))
            << "port " << port;
    }
    EXPECT_EQ(arrivalOrder(), expectedOrder);
    EXPECT_EQ(midiTrigger.outcome, MidiTriggerOutcome::reached);

    // JACK reports connection changes asynchronously.
    receiver_->waitFor(
        5s, [&] { return receiver_->connectionChanges().size() >= expectedConnections.size(); });
    EXPECT_EQ(receiver_->connectionChanges(), expectedConnections);
}

INSTANTIATE_TEST_SUITE_P(Calls, MidiTriggerCallsTest, ::testing::Values(1, 2),
                         [](const auto& param) { return std::to_string(param.param) + "Calls"; });

// --- the only MIDI output, busy -------------------------------------------------------

// The device as the computer's only MIDI output, on a MIDI system whose clients take
// their time over each cycle: the trigger closes its output right after the send, and
// must not take the message along.
TEST_F(MidiTriggerTest, AnOnlyOutputThatTakesItsTimeGetsEveryMessage) {
    ASSERT_NO_FATAL_FAILURE(startMidiSystem(0, 1, 20ms));
    for (int call = 0; call < 3; ++call) {
        ASSERT_NO_FATAL_FAILURE(triggerAndSettle());
    }
    EXPECT_EQ(messagesOn(0), std::vector<std::vector<uint8_t>>(3, expectedMessage));
}

// --- ports that cannot be opened --------------------------------------------------

// The server has room for only `openable` more ports, so the trigger's outputs for
// port `openable` and every later one cannot be registered and their openPort fails.
// Each failed port is still tried, as RtMidi's error text per port shows, and the ports
// before it still get the message. (With JACK a failure is final for the rest of the
// call, as all opened outputs stay registered until the end; a failing port followed
// by a working one cannot be arranged this way.)
class MidiTriggerPortLimitTest : public MidiTriggerTest,
                                 public ::testing::WithParamInterface<unsigned int> {};

TEST_P(MidiTriggerPortLimitTest, PortsThatCannotBeOpenedAreSkipped) {
    const unsigned int openable = GetParam();
    ASSERT_NO_FATAL_FAILURE(startMidiSystem(smallPortLimit));
    JackPortHog hog(server_->name(), openable);
    ASSERT_TRUE(hog.ok()) << "could not fill the server's port slots";

    testing::internal::CaptureStderr();
    triggerAndSettle();
    const std::string errors = testing::internal::GetCapturedStderr();

    for (size_t port = 0; port < receiverPorts; ++port) {
        const size_t expected = port < openable ? 1 : 0;
        EXPECT_EQ(messagesOn(port), std::vector<std::vector<uint8_t>>(expected, expectedMessage))
            << "port " << port;
    }
    // Each output that failed is named once, in the tool's words.
    EXPECT_EQ(countOf(errors, "could not take the update-mode message"), receiverPorts - openable)
        << errors;
    // Besides them, the one line that says JACK serves (the tests hide ALSA).
    EXPECT_EQ(countOf(errors, "\n"), receiverPorts - openable + 1) << errors;
    EXPECT_TRUE(errors.starts_with("No ALSA MIDI sequencer here: using JACK.\n")) << errors;
    EXPECT_EQ(errors.find("MidiOut"), std::string::npos) << errors;
    // No output that could be opened: the message reached none of the three.
    EXPECT_EQ(midiTrigger.outcome,
              openable == 0 ? MidiTriggerOutcome::noneReached : MidiTriggerOutcome::reached);
    EXPECT_EQ(midiTrigger.outputs, receiverPorts);
}

// A MIDI system without any output: nothing to send to.
TEST_F(MidiTriggerTest, NoOutputAtAllReachesNone) {
    ASSERT_NO_FATAL_FAILURE(startMidiSystem(0, 0));
    triggerAndSettle();
    EXPECT_EQ(midiTrigger.outcome, MidiTriggerOutcome::noneReached);
    EXPECT_EQ(midiTrigger.outputs, 0u);
    EXPECT_EQ(midiTrigger.systemWords, "");
}

INSTANTIATE_TEST_SUITE_P(Openable, MidiTriggerPortLimitTest, ::testing::Values(0u, 1u, 2u),
                         [](const auto& param) {
                             return std::to_string(param.param) + "Openable";
                         });

// --- no MIDI system ---------------------------------------------------------------

TEST(MidiTriggerWithoutMidiSystemTest, ReturnsAndSaysWhyInTheToolsWords) {
    useMidiSystem(uniqueJackServerName());  // a server that was never started
    midiTrigger = {};

    testing::internal::CaptureStderr();
    otaEnable();
    otaEnable();
    const std::string errors = testing::internal::GetCapturedStderr();

    // What failed, in the tool's words, for the run's explanation; nothing is said on
    // the way: not RtMidi's text, nor the ALSA library's ("ALSA lib seq_hw.c:466:
    // (snd_seq_hw_open) ..."), nor the JACK library's ("Cannot connect to server socket").
    EXPECT_EQ(midiTrigger.outcome, MidiTriggerOutcome::failed);
    EXPECT_EQ(midiTrigger.systemWords, "no ALSA sequencer at /dev/snd/seq, no JACK server running");
    EXPECT_EQ(errors, "");
}

// The case of servers, containers and the demo: ALSA is installed but the machine has
// no sequencer device, and JACK serves. The tool says so once, whatever the calls.
TEST_F(MidiTriggerTest, WithoutAnAlsaSequencerSaysOnceThatJackServes) {
    if (access("/dev/snd/seq", F_OK) == 0) {
        GTEST_SKIP() << "this machine has an ALSA sequencer";
    }
    ASSERT_NO_FATAL_FAILURE(startMidiSystem(0));
    unsetenv("ALSA_CONFIG_PATH");

    testing::internal::CaptureStderr();
    triggerAndSettle();
    triggerAndSettle();
    const std::string errors = testing::internal::GetCapturedStderr();

    EXPECT_EQ(errors, "No ALSA MIDI sequencer here: using JACK.\n");
    EXPECT_EQ(messagesOn(0), std::vector<std::vector<uint8_t>>(2, expectedMessage));
}

}  // namespace
