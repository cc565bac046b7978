// The reply loops of the OTA commands over a scripted port, on a clock that only moves
// when the tool sleeps or a read times out, so that waits of many seconds take none.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Each read returns the next scripted count of bytes; when the script is used up, or
// the scripted count is 0, the read waits out the time-out as a quiet port would.
class ScriptedPort final : public SerialPort {
  public:
    ScriptedPort(std::vector<size_t> script, std::chrono::nanoseconds& now)
        : script_(std::move(script)), now_(now) {}

    void flush() override { events.push_back("flush"); }

    SerialIo write(std::span<const uint8_t> bytes) override {
        events.push_back("write " + std::to_string(bytes.size()));
        return {bytes.size(), 0};
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        ++reads;
        const size_t count =
            reads <= script_.size() ? std::min(script_[reads - 1], buffer.size()) : 0;
        if (count == 0) now_ += serialReadTimeout;
        events.push_back("read " + std::to_string(count));
        return {count, 0};
    }

    size_t reads = 0;
    std::vector<std::string> events;

  private:
    std::vector<size_t> script_;
    std::chrono::nanoseconds& now_;
};

class ScriptedReplies : public testing::Test {
  protected:
    void SetUp() override {
        setClockHooksForTesting({[this] { return now; },
                                 [this](milliseconds d) {
                                     sleeps.push_back(d);
                                     now += d;
                                 }});
        fwd = {};
        fileID = 0;
        fLength = 0;
    }
    void TearDown() override {
        setClockHooksForTesting({});
        replyWaitLimits = {};
        fwd = {};
        fLength = 0;
    }

    std::chrono::nanoseconds now{1'000'000'000};
    std::vector<milliseconds> sleeps;
};

struct SetCase {
    const char* name;
    std::vector<size_t> script;
    bool correct;
    size_t reads;
};

void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

class SetReplies : public ScriptedReplies, public testing::WithParamInterface<SetCase> {};

TEST_P(SetReplies, CountUpToTwentyTwoReadsAndMustBeExactlyTwentyFour) {
    ScriptedPort port(GetParam().script, now);
    EXPECT_EQ(otaSet(port), GetParam().correct);
    EXPECT_EQ(port.reads, GetParam().reads);
    ASSERT_GE(port.events.size(), 3u);
    EXPECT_EQ(port.events[0], "flush");
    EXPECT_EQ(port.events[1], "write 24");
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), 1000ms) << "the one-second pause before the first read";
}

std::vector<size_t> zerosThen(size_t zeros, std::vector<size_t> rest) {
    std::vector<size_t> script(zeros, 0);
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

INSTANTIATE_TEST_SUITE_P(
    Probe, SetReplies,
    testing::Values(SetCase{"Whole", {24}, true, 1}, SetCase{"SplitTenFourteen", {10, 14}, true, 2},
                    SetCase{"ThirtyAtOnce", {30}, false, 1},
                    SetCase{"TwentyThenTen", {20, 10}, false, 2},
                    SetCase{"NeverAnswers", {}, false, 22},
                    SetCase{"TwentyThreeOnly", {23}, false, 22},
                    SetCase{"AnswerInTheLastRead", zerosThen(21, {24}), true, 22},
                    SetCase{"AnswerOneReadTooLate", zerosThen(22, {24}), false, 22}),
    [](const testing::TestParamInfo<SetCase>& c) { return std::string(c.param.name); });

// The waits of wipe and data frames give up after their silence limits: the defaults
// (60 s and 10 s), counted in one-second reads.
TEST_F(ScriptedReplies, WipeGivesUpAfterSixtySilentSeconds) {
    ScriptedPort port({}, now);
    EXPECT_FALSE(otaWipe(port));
    EXPECT_GE(port.reads, 60u);
    EXPECT_LE(port.reads, 61u);
}

TEST_F(ScriptedReplies, WipeWaitsAsLongAsBytesKeepComing) {
    // One byte every 50 s: slow, but never silent for 60 s.
    std::vector<size_t> script;
    for (int i = 0; i < 11; ++i) {
        const auto part = zerosThen(49, {1});
        script.insert(script.end(), part.begin(), part.end());
    }
    ScriptedPort slow(script, now);
    EXPECT_TRUE(otaWipe(slow));
    EXPECT_EQ(slow.reads, script.size());
}

TEST_F(ScriptedReplies, DataFrameGivesUpAfterTenSilentSeconds) {
    const std::vector<uint8_t> image(3000, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    ScriptedPort port({18}, now);  // the first frame is answered, the second never
    EXPECT_FALSE(otaWrite(port));
    EXPECT_GE(port.reads, 11u);
    EXPECT_LE(port.reads, 12u);
    const auto writes = std::count_if(port.events.begin(), port.events.end(),
                                      [](const std::string& e) { return e.starts_with("write"); });
    EXPECT_EQ(writes, 2) << "no frame after the one left unanswered";
}

TEST_F(ScriptedReplies, DataFramesCountTheirRepliesAfresh) {
    const std::vector<uint8_t> image(2048, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    // 20 bytes to the first frame must not pay 2 of the 18 owed for the second.
    ScriptedPort port({20, 16, 2}, now);
    EXPECT_TRUE(otaWrite(port));
    EXPECT_EQ(port.reads, 3u);
    EXPECT_EQ(port.events, (std::vector<std::string>{"flush", "write 1042", "read 20", "flush",
                                                     "write 1042", "read 16", "read 2"}));
}

}  // namespace
