// How the update sequence reports an image it could not finish: one line, and nothing
// sent after it. Over a scripted port on a clock that moves only when the tool waits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/update.hpp"
#include "common/clock.hpp"
#include "common/system_error.hpp"
#include "link/image.hpp"
#include "link/port.hpp"
#include "tests/link/scripted_port.hpp"
#include "tests/link/stdout_capture.hpp"

namespace {

using Lines = std::vector<std::string>;

struct StopCase {
    const char* name;
    size_t imageSize;
    // Sizes of the answers in order: 24 bytes to the first frame, 11 to the wipe, 18 to a data
    // frame. After the last one the device is silent.
    std::vector<size_t> replies;  // what each read brings
    // Writes count from 1: the wipe frame is 2 and the first data frame 3.
    size_t failingWrite = 0;      // 0: every write goes out
    SerialIo io;                  // what the port says of the failing write
    std::string lastLine;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdateStops : public testing::TestWithParam<StopCase> {
  protected:
    // Time is a plain variable here: reading the clock returns now and waiting adds to it, so a
    // three-minute silence costs no real time.
    void SetUp() override {
        setClockHooksForTesting(
            {[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }});
    }
    // The hooks hold this and the port was given now, so both go before the fixture does. s0 and
    // fwd outlive a test and would otherwise carry over into the next.
    void TearDown() override {
        setClockHooksForTesting({});
        s0.reset();
        fwd = {};
    }

    std::chrono::nanoseconds now{};
};

TEST_P(UpdateStops, WithOneLineThatSaysWhy) {
    const StopCase& c = GetParam();
    const std::vector<uint8_t> image(c.imageSize, 0xA5);
    auto owned = std::make_unique<ScriptedPort>(c.replies, now);
    // Taken before the move: s0 then owns the port, and this reference still reaches its write
    // count.
    ScriptedPort& port = *owned;
    if (c.failingWrite != 0) port.writeResults[c.failingWrite] = c.io;
    s0 = std::move(owned);

    StdoutCapture out;
    EXPECT_FALSE(updateImage(image, 0));
    const Lines lines = out.lines();
    // Stops here if nothing was printed, since back() needs at least one line.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    if (c.failingWrite != 0) {
        EXPECT_EQ(port.writes, c.failingWrite) << "sent after the failure";
    }
}

// With chunks of up to 1024 bytes, a 3000-byte image needs three, so write 4 is its second data
// frame, here stalled after 100 bytes. A 1000-byte image needs one, so write 4 is the activate
// frame. The text for error 5 differs by platform, so systemErrorText supplies it.
INSTANTIATE_TEST_SUITE_P(
    Stops, UpdateStops,
    testing::Values(
        StopCase{"WipeNeverAnswered",
                 (5u << 20) + 1,
                 {24},
                 0,
                 {},
                 "Update stopped: the device sent nothing for 3m0s during the wipe; the image "
                 "was not activated"},
        StopCase{"WipeFrameTakesNoData",
                 3000,
                 {24},
                 2,
                 {0, 0, true},
                 "Update stopped: the device took no data for 10s during the wipe; the image "
                 "was not activated"},
        StopCase{"WipeFrameRefused",
                 3000,
                 {24},
                 2,
                 {0, 5, false},
                 "Update stopped: the port failed (" + systemErrorText(5) +
                     ") during the wipe; the image was not activated"},
        StopCase{"DataFrameTakesNoData",
                 3000,
                 {24, 11, 18},
                 4,
                 {100, 0, true},
                 "Update stopped: the device took no data for 10s during the transfer; the "
                 "image was not activated"},
        StopCase{"ActivateFrameTakesNoData",
                 1000,
                 {24, 11, 18},
                 4,
                 {0, 0, true},
                 "Update stopped: the device took no data for 10s during the activation; the "
                 "image was not activated"}),
    [](const testing::TestParamInfo<StopCase>& c) { return std::string(c.param.name); });

}  // namespace
