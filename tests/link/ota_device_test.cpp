// The OTA commands against the simulated device over a real pseudo-terminal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "link/crc.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/link/stdout_capture.hpp"
#include "tests/link/time_lapse.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Passes everything to the real port and notes what each read brought.
class CountingPort final : public SerialPort {
  public:
    // The wrapped port is only borrowed. In these tests it is the one s0 owns, so a CountingPort
    // must not be used once s0 is reset.
    explicit CountingPort(SerialPort& port) : port_(port) {}
    void flush() override { port_.flush(); }
    SerialIo write(std::span<const uint8_t> bytes) override { return port_.write(bytes); }
    SerialIo read(std::span<uint8_t> buffer) override {
        const SerialIo io = port_.read(buffer);
        // Noted whatever the outcome: a read that timed out appears with count 0, and one that
        // failed appears with its error. The tests count silent seconds and failures from this
        // list.
        reads.push_back(io);
        return io;
    }

    std::vector<SerialIo> reads;

    std::vector<size_t> counts() const {
        std::vector<size_t> result;
        for (const SerialIo& io : reads) result.push_back(io.count);
        return result;
    }

  private:
    SerialPort& port_;
};

// The fill depends on nothing but the position, so equal sizes give equal images and a test can
// compare what the device stored with its own copy.
Bytes testImage(size_t size) {
    Bytes image(size);
    uint32_t x = 0x12345678;  // a fixed pseudo-random fill: every byte value, 04 and 0A too
    for (uint8_t& byte : image) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. The byte is taken
        // from bits 16 to 23 because the lowest bits of such a generator repeat after very few
        // steps.
        x = x * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(x >> 16);
    }
    return image;
}

// Picks the frames of one command out of all that the device noted, in the order it noted them.
std::vector<FakeFrame> framesOf(const FakeDevice& device, FakeCommand command) {
    std::vector<FakeFrame> result;
    for (const FakeFrame& frame : device.frames())
        if (frame.command == static_cast<uint8_t>(command)) result.push_back(frame);
    return result;
}

class OtaOverPty : public testing::Test {
  protected:
    // Runs after the test's local device and port wrapper are gone. It puts back the globals the
    // commands work on, so that neither an open port, a changed clock nor a view of this fixture's
    // image reaches the next test.
    void TearDown() override {
        s0.reset();
        setClockHooksForTesting({});
        fwd = {};
        fileID = 0;
        fLength = 0;
    }

    // The commands borrow the image, so the fixture keeps it alive for the test.
    void useImage(Bytes image, int64_t id) {
        // The image moves into the member before fwd is pointed at it. A view of the parameter
        // would dangle as soon as this function returns.
        image_ = std::move(image);
        fwd = image_;
        fileID = id;
        fLength = static_cast<uint32_t>(image_.size());
    }

    // Opens the device's terminal the way the tool does, through setSerial, which leaves the port
    // in s0. The capture ends with this function, so a test that starts its own afterwards sees
    // only the lines of the commands. The reference is good until TearDown resets s0.
    SerialPort& open(const FakeDevice& device) {
        StdoutCapture out;
        EXPECT_TRUE(setSerial(device.portPath()));
        EXPECT_EQ(out.lines(), Lines{});
        // EXPECT_TRUE does not stop the function, so a missing port has to be caught before it is
        // dereferenced. The exception ends the test as a failure.
        if (!s0) throw std::runtime_error("no port");
        return *s0;
    }

    static void expectAllValid(const FakeDevice& device) {
        for (const FakeFrame& frame : device.frames()) EXPECT_TRUE(frame.valid) << frame.problem;
    }

  private:
    Bytes image_;
};

// --- The set reply ---------------------------------------------------------------------

struct SetCase {
    const char* name;
    // How many bytes the device answers to the set frame in all.
    size_t reply;
    // How many of them come before the pause; 0 sends the reply in one piece.
    size_t splitAt;
    bool correct;
    std::vector<size_t> reads;  // what each read of the tool brought
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class SetReplyOverPty : public OtaOverPty, public testing::WithParamInterface<SetCase> {};

TEST_P(SetReplyOverPty, IsCorrectOnlyAtExactlyTwentyFour) {
    FakeDeviceOptions options;
    options.setReply = GetParam().reply;
    options.splitAt = GetParam().splitAt;
    options.splitPause = 1500ms;  // the first read, after the 1 s pause, sees only the first part
    FakeDevice device(options);
    // The wrapper goes between the command and the real port, so the sizes of single reads can be
    // checked and not just the outcome.
    CountingPort port(open(device));
    const Bytes image = testImage(100);
    useImage(image, 0);

    StdoutCapture out;
    EXPECT_EQ(otaSet(port), GetParam().correct);
    EXPECT_EQ(out.lines(), Lines{GetParam().correct ? "Device res correct" : "Device res error"});
    // Pins where the reading stops: a command that read on after reaching 24 bytes would show a
    // further entry here.
    EXPECT_EQ(port.counts(), GetParam().reads);

    const auto sets = framesOf(device, FakeCommand::set);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].valid) << sets[0].problem;
    EXPECT_EQ(sets[0].fileId, 0);
    EXPECT_EQ(sets[0].imageLength, 100u);
    EXPECT_EQ(sets[0].imageCrc, crc(image));
    // The announced chunk size must match the 1024-byte steps in which the transfer test finds the
    // data frames.
    EXPECT_EQ(sets[0].chunkSize, 1024u);
}

// The replies are added up read by read. 10 and then 14 make 24 and are accepted; 30 in one read
// jump past 24 and are refused. With 30 split after 24, the first read already gives 24, so the
// command succeeds before the other 6 bytes arrive.
INSTANTIATE_TEST_SUITE_P(Replies, SetReplyOverPty,
                         testing::Values(SetCase{"Whole", 24, 0, true, {24}},
                                         SetCase{"SplitTenFourteen", 24, 10, true, {10, 14}},
                                         SetCase{"ThirtyAtOnce", 30, 0, false, {30}},
                                         SetCase{"SixMoreAfterTheTwentyFour", 30, 24, true, {24}}),
                         [](const testing::TestParamInfo<SetCase>& c) {
                             return std::string(c.param.name);
                         });

TEST_F(OtaOverPty, FlushBeforeSetDiscardsAStaleReply) {
    FakeDevice device;
    SerialPort& port = open(device);
    useImage({}, 0);
    StdoutCapture out;
    EXPECT_TRUE(otaSet(port));
    device.send(Bytes(24, 'x'));  // a late copy of the reply, left unread
    // Gives the stale bytes time to reach the port before the next command flushes it. If they
    // arrived after the flush, they would be counted whether or not the flush works.
    std::this_thread::sleep_for(100ms);
    // Without the flush, the 24 old bytes and the 24 new ones could be read together as 48, which
    // is not 24, and the command would report an error.
    EXPECT_TRUE(otaSet(port)) << "the stale 24 bytes were counted with the new reply";
    EXPECT_EQ(out.lines(), (Lines{"Device res correct", "Device res correct"}));
}

// --- A whole transfer ------------------------------------------------------------------

struct TransferCase {
    const char* name;
    size_t size;
    int64_t fileId;
    size_t dataReply;
};

void PrintTo(const TransferCase& c, std::ostream* os) {
    *os << c.name;
}

class TransferOverPty : public OtaOverPty, public testing::WithParamInterface<TransferCase> {};

// Runs the four commands in the order a real update needs them, then checks the printed lines,
// every frame, and the image the device put together from the data frames.
TEST_P(TransferOverPty, PutsTheImageIntoTheDevice) {
    const TransferCase& c = GetParam();
    FakeDeviceOptions options;
    options.dataReply = c.dataReply;
    FakeDevice device(options);
    SerialPort& port = open(device);
    const Bytes image = testImage(c.size);
    useImage(image, c.fileId);
    // The id travels as a single byte, so the device's records are looked up by the narrowed
    // value.
    const auto id = static_cast<uint8_t>(c.fileId);

    StdoutCapture out;
    EXPECT_TRUE(otaSet(port));
    EXPECT_TRUE(otaWipe(port));
    EXPECT_TRUE(otaWrite(port));
    otaActive(port);
    const Lines lines = out.lines();
    // The device notes frames on its own side of the terminal, so the last one may not be listed
    // yet when otaActive returns. Counting frames without this wait would be a race.
    ASSERT_TRUE(device.waitForFrames(
        [](const std::vector<FakeFrame>& f) {
            // The list may still be empty when the condition is tried, and back() on an empty
            // vector is undefined.
            return !f.empty() && f.back().command == static_cast<uint8_t>(FakeCommand::activate);
        },
        5s));

    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Device res correct");
    EXPECT_EQ(lines[1], "Wipe flash");
    EXPECT_EQ(lines[2], "App active");
    // The last line shows the activate frame in hex: 24 bytes make 48 digits. WireBytes checks the
    // digits themselves.
    EXPECT_EQ(lines[3].size(), std::string("App active ").size() + 48);

    expectAllValid(device);
    const auto frames = device.frames();
    // Rounds up to whole frames: 0 bytes need 0 frames, 2048 need 3071 / 1024 = 2, and 2049 need
    // 3072 / 1024 = 3.
    const size_t dataFrames = (c.size + 1023) / 1024;
    // The other three are set, wipe and activate. This is an ASSERT because the checks below index
    // into the list.
    ASSERT_EQ(frames.size(), dataFrames + 3);
    EXPECT_EQ(frames.front().command, static_cast<uint8_t>(FakeCommand::set));
    EXPECT_EQ(frames.front().imageLength, c.size);
    EXPECT_EQ(frames[1].command, static_cast<uint8_t>(FakeCommand::wipe));
    EXPECT_EQ(frames[1].fileId, id);
    for (size_t i = 0; i < dataFrames; ++i) {
        const FakeFrame& frame = frames[2 + i];
        EXPECT_EQ(frame.command, static_cast<uint8_t>(FakeCommand::data));
        EXPECT_EQ(frame.offset, i * 1024);
        // The last frame carries only what is left: with 2049 bytes, frame 2 starts at offset 2048
        // and holds 1 byte. The subtraction cannot wrap, since i stays below the rounded-up frame
        // count.
        EXPECT_EQ(frame.dataLength, std::min<size_t>(1024, c.size - i * 1024));
        // A data frame adds 18 bytes to its data, so a full one is 1042 bytes long.
        EXPECT_EQ(frame.bytes.size(), frame.dataLength + 18);
        EXPECT_EQ(frame.replyBytes, c.dataReply) << "frame " << i;
    }
    EXPECT_EQ(frames.back().fileId, id);
    EXPECT_EQ(device.image(id), image);
    EXPECT_EQ(device.activations(id), 1u);
}

// The sizes sit on the frame borders: an empty image sends no data frame at all, 2048 bytes must
// not be followed by an empty third frame, and 2049 need a third for one byte. The last case
// answers each frame with 20 bytes, 2 more than the 18 that are waited for.
INSTANTIATE_TEST_SUITE_P(Images, TransferOverPty,
                         testing::Values(TransferCase{"Empty", 0, 0, 18},
                                         TransferCase{"OneByte", 1, 0, 18},
                                         TransferCase{"TwoFrames2048", 2048, 0, 18},
                                         TransferCase{"ThreeFrames2049", 2049, 0, 18},
                                         TransferCase{"SupportImageId", 2049, 2, 18},
                                         TransferCase{"TwentyByteReplies", 5000, 0, 20}),
                         [](const testing::TestParamInfo<TransferCase>& c) {
                             return std::string(c.param.name);
                         });

// Extra reply bytes must neither be counted for the next frame nor linger for it: the
// device answers the first frame with 40 bytes (two reads' worth) and then falls
// silent, so the second frame must go unanswered.
TEST_F(OtaOverPty, ExtraReplyBytesDoNotCarryOverToTheNextFrame) {
    FakeDeviceOptions options;
    options.dataReply = 40;
    // Data frames are counted from 0 here: frame 0 gets its 40 bytes and frame 1 gets none.
    options.silentFromFrame = 1;
    FakeDevice device(options);
    SerialPort& port = open(device);
    useImage(testImage(3000), 0);
    TimeLapse fast(5);  // the 10 s silence limit passes in 2 s

    StdoutCapture out;
    EXPECT_TRUE(otaSet(port));
    EXPECT_FALSE(otaWrite(port));
    // 3000 bytes would take three frames. Had the 22 surplus bytes of the first reply been counted
    // for the second frame, they would have covered its 18 and the third frame would have gone
    // out.
    EXPECT_EQ(framesOf(device, FakeCommand::data).size(), 2u);
}

// --- The exact wire bytes --------------------------------------------------------------

struct WireCase {
    int64_t fileId;
    std::string set;  // for an empty image
    std::string wipe;
    std::string activate;
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << "file id " << c.fileId;
}

std::string toHex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (const uint8_t byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0F]);
    }
    return hex;
}

// Compares whole frames byte for byte with fixed text, so a change in layout, byte order or
// checksum shows even if the tool and the simulated device changed together.
class WireBytes : public OtaOverPty, public testing::WithParamInterface<WireCase> {};

TEST_P(WireBytes, OfSetWipeAndActivateAndTheActivateLines) {
    FakeDevice device;
    SerialPort& port = open(device);
    useImage({}, GetParam().fileId);

    StdoutCapture out;
    EXPECT_TRUE(otaSet(port));
    EXPECT_TRUE(otaWipe(port));
    // With an empty image this succeeds without sending anything, which is why exactly three
    // frames are expected below.
    EXPECT_TRUE(otaWrite(port));
    otaActive(port);
    EXPECT_EQ(out.lines(), (Lines{"Device res correct", "Wipe flash", "App active",
                                  "App active " + GetParam().activate}));
    ASSERT_TRUE(device.waitForFrames(3, 5s));
    const auto frames = device.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(toHex(frames[0].bytes), GetParam().set);
    EXPECT_EQ(toHex(frames[1].bytes), GetParam().wipe);
    EXPECT_EQ(toHex(frames[2].bytes), GetParam().activate);
}

// 13 zero bytes, which fill the 11 bytes written out in the wipe and activate rows up to the 24
// bytes of the frame.
const std::string zeros26(26, '0');

INSTANTIATE_TEST_SUITE_P(
    FileIds, WireBytes,
    testing::Values(WireCase{0, "5a5a01030000000e0100010000000000ffff00000400dafa",
                             "5a5a010600000001001c26" + zeros26,
                             "5a5a010500000001001c15" + zeros26},
                    WireCase{2, "5a5a01030000000e0102010000000000ffff00000400ddb8",
                             "5a5a010600000001029de7" + zeros26,
                             "5a5a010500000001029dd4" + zeros26}),
    [](const testing::TestParamInfo<WireCase>& c) {
        return "Id" + std::to_string(c.param.fileId);
    });

// --- Giving up -------------------------------------------------------------------------
// Each wait that the device leaves unanswered ends within its silence limit, reading in
// one-second slices.

TEST_F(OtaOverPty, ASilentWipeGivesUp) {
    FakeDeviceOptions options;
    // The device takes the wipe frame but never answers it. No image is set, so the shortest
    // silence limit applies.
    options.wipeReply = 0;
    FakeDevice device(options);
    CountingPort port(open(device));
    TimeLapse fast(60);  // the two-minute limit passes in 2 s

    StdoutCapture out;
    EXPECT_EQ(otaWipe(port).stop, OtaStop::deviceSilent);
    // The reads still take a real second each while the tool's clock runs 60 times faster. Two of
    // them use up the 120 s, and a third may start if the clock is just short of the limit after
    // the second.
    EXPECT_GE(port.reads.size(), 2u);
    EXPECT_LE(port.reads.size(), 3u);
    for (const SerialIo& io : port.reads) EXPECT_EQ(io.count, 0u);
}

// A device that erases far longer than a minute, as one that erases its whole update
// area at a slow flash's pace, is waited for when the image is large: here 150 s
// against a limit of 180 s for an image of 5 MiB and a byte.
TEST_F(OtaOverPty, ASlowWipeOfALargeImageIsWaitedFor) {
    constexpr int factor = 30;
    FakeDeviceOptions options;
    // 150 s on the tool's clock are 5 s of real time, and the limit of 180 s is 6 s, so the answer
    // comes about one real second before the tool would give up.
    options.wipeDelay = std::chrono::seconds(150) / factor;
    FakeDevice device(options);
    CountingPort port(open(device));
    const Bytes image = testImage((5u << 20) + 1);
    useImage(image, 0);
    // 5 MiB and a byte start six mebibytes at 30 s each. The test is only meaningful if the limit
    // lies above the 150 s delay, so this is settled before anything is sent.
    ASSERT_EQ(wipeSilenceLimit(fLength), std::chrono::seconds(180));
    TimeLapse slow(factor);

    StdoutCapture out;
    EXPECT_TRUE(otaSet(port));
    // Drops the reads of the set command, so that the counts below belong to the wipe alone.
    port.reads.clear();
    EXPECT_TRUE(otaWipe(port));
    const auto counts = port.counts();
    // The real delay of 5 s is waited out in one-second reads, most of them empty, before the one
    // that brings the answer.
    EXPECT_GE(counts.size(), 4u) << "the answer came before the wipe's delay";
    EXPECT_EQ(counts.back(), 11u);
    EXPECT_TRUE(otaWrite(port));
    EXPECT_TRUE(otaActive(port));
    ASSERT_TRUE(device.waitForFrames(
        [](const std::vector<FakeFrame>& f) {
            return f.back().command == static_cast<uint8_t>(FakeCommand::activate);
        },
        5s));
    expectAllValid(device);
    EXPECT_EQ(device.image(0), image);
    EXPECT_EQ(device.activations(0), 1u);
}

TEST_F(OtaOverPty, ADeviceSilentFromAFrameOnEndsTheTransfer) {
    FakeDeviceOptions options;
    options.silentFromFrame = 2;
    FakeDevice device(options);
    CountingPort port(open(device));
    useImage(testImage(5000), 0);
    TimeLapse fast(5);  // the 10 s silence limit passes in 2 s

    StdoutCapture out;
    // Sent through s0 directly and not through the wrapper, so that port.reads holds nothing but
    // the reads of the transfer.
    EXPECT_TRUE(otaSet(*s0));
    EXPECT_EQ(otaWrite(port).stop, OtaStop::deviceSilent);
    // 5000 bytes would need five frames. Frames 0 and 1 are answered, frame 2 is sent and left
    // unanswered, and then the transfer has to stop.
    EXPECT_EQ(framesOf(device, FakeCommand::data).size(), 3u)
        << "no frame after the unanswered one";
    // Two answered frames, then at most three one-second reads of silence.
    EXPECT_LE(port.reads.size(), 2u + 3u);
}

// A port that goes away (an adapter unplugged) fails its next read: the transfer ends
// there, without waiting out the device's silence limit for an answer that cannot come.
TEST_F(OtaOverPty, AVanishedPortEndsTheTransferAtOnce) {
    FakeDeviceOptions options;
    options.vanishAtFrame = 1;
    FakeDevice device(options);
    CountingPort port(open(device));
    useImage(testImage(5000), 0);

    // Real time, except that sleeps pass at once and are counted.
    std::vector<std::chrono::milliseconds> sleeps;
    // Recording the sleeps instead of waiting them out lets the test prove below that the transfer
    // did not pause at all after the port had failed.
    setClockHooksForTesting({[] { return std::chrono::steady_clock::now().time_since_epoch(); },
                             [&](std::chrono::milliseconds d) { sleeps.push_back(d); }});

    StdoutCapture out;
    EXPECT_TRUE(otaSet(*s0));
    // Forgets the one-second pause of the set command, which is expected and not part of the
    // transfer.
    sleeps.clear();
    const OtaResult result = otaWrite(port);
    EXPECT_EQ(result.stop, OtaStop::portFailed);
    EXPECT_EQ(result.error, EIO);
    EXPECT_TRUE(device.vanished());
    EXPECT_EQ(framesOf(device, FakeCommand::data).size(), 2u);

    // The first read pays the 18 bytes owed for frame 0, and the second fails while waiting for
    // frame 1. An ASSERT, since both entries are looked at next.
    ASSERT_EQ(port.reads.size(), 2u) << "no read after the one that failed";
    EXPECT_EQ(port.reads[0].count, 18u);
    EXPECT_EQ(port.reads[1].count, 0u);
    EXPECT_EQ(port.reads[1].error, EIO);
    EXPECT_TRUE(sleeps.empty());
}

}  // namespace
