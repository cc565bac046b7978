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
#include "tests/link/scripted_port.hpp"

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Holds the one clock of a test. The tool reads it through the hooks, its sleeps move it on, and
// the scripted port gets the same variable and moves it when a read times out. Differences of now
// are therefore exact waiting times, whatever the speed of the host.
class ScriptedReplies : public testing::Test {
  protected:
    void SetUp() override {
        // The hooks keep a pointer to this fixture, so TearDown has to take them out before the
        // fixture is destroyed.
        setClockHooksForTesting({[this] { return now; },
                                 [this](milliseconds d) {
                                     sleeps.push_back(d);
                                     now += d;
                                 }});
        // The commands take the image from globals, and the wipe's limit depends on its length, so
        // each test starts from an empty image unless it sets one.
        fwd = {};
        fileID = 0;
        fLength = 0;
    }
    void TearDown() override {
        setClockHooksForTesting({});
        fwd = {};
        fLength = 0;
    }

    std::chrono::nanoseconds now{1'000'000'000};
    std::vector<milliseconds> sleeps;
};

struct SetCase {
    const char* name;
    // What each read brings, in order; 0 is a read that times out. Once the script is used up, the
    // port stays silent.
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
    // A flush, a write and at least one read; the first two are looked up by index below.
    ASSERT_GE(port.events.size(), 3u);
    // The order matters: flushing first discards old bytes, while flushing after the write could
    // throw away the start of the answer.
    EXPECT_EQ(port.events[0], "flush");
    EXPECT_EQ(port.events[1], "write 24");
    ASSERT_FALSE(sleeps.empty());
    EXPECT_EQ(sleeps.front(), 1000ms) << "the one-second pause before the first read";
}

// Builds a script of silent reads followed by an answer: zerosThen(2, {24}) gives {0, 0, 24}.
std::vector<size_t> zerosThen(size_t zeros, std::vector<size_t> rest) {
    std::vector<size_t> script(zeros, 0);
    script.insert(script.end(), rest.begin(), rest.end());
    return script;
}

// Reading ends at 24 bytes, beyond 24, or after 22 reads. 20 and then 10 make 30, so the second
// read already settles it as wrong, while 23 bytes leave hope until the reads run out. 21 silent
// reads leave one for the answer; 22 leave none.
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

// The wipe may take long: it is given up only after its silence limit, which grows
// with the image.
TEST(WipeSilenceLimit, IsTwoMinutesOrThirtySecondsPerStartedMebibyte) {
    using std::chrono::seconds;
    EXPECT_EQ(wipeSilenceLimit(0), seconds(120));
    EXPECT_EQ(wipeSilenceLimit(3), seconds(120));
    EXPECT_EQ(wipeSilenceLimit(4u << 20), seconds(120));
    // One byte over 4 MiB starts a fifth mebibyte, and 5 * 30 s exceeds the two-minute floor for
    // the first time. At exactly 4 MiB both rules give 120 s.
    EXPECT_EQ(wipeSilenceLimit((4u << 20) + 1), seconds(150));
    EXPECT_EQ(wipeSilenceLimit((5u << 20) + 1), seconds(180));
    // The largest length starts 4096 mebibytes. Rounding up by adding 2^20 - 1 in 32 bits would
    // wrap round to almost nothing and give the floor of 120 s instead.
    EXPECT_EQ(wipeSilenceLimit(UINT32_MAX), seconds(30 * 4096));
}

struct WipeCase {
    const char* name;
    uint32_t imageLength;
    // Used as a number of empty reads, which works because each of them lasts one second.
    size_t silentSeconds;  // before the device answers with its 11 bytes
    bool answered;
};

void PrintTo(const WipeCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowWipes : public ScriptedReplies, public testing::WithParamInterface<WipeCase> {};

TEST_P(SlowWipes, AreWaitedForUpToTheirSilenceLimit) {
    const WipeCase& c = GetParam();
    // The length alone is enough: a wipe sends none of the image, but its limit is worked out from
    // fLength.
    fLength = c.imageLength;
    ScriptedPort port(zerosThen(c.silentSeconds, {11}), now);
    const auto start = now;
    const OtaResult result = otaWipe(port);
    EXPECT_EQ(result.stop, c.answered ? OtaStop::none : OtaStop::deviceSilent);
    if (!c.answered) {
        EXPECT_GE(now - start, wipeSilenceLimit(c.imageLength));
        // The limit may be overrun by at most one read, since a read that has begun is waited out
        // before the time is looked at again.
        EXPECT_LE(now - start, wipeSilenceLimit(c.imageLength) + serialReadTimeout);
    }
}

// 1000 bytes get the floor of 120 s, so 75 and 119 silent seconds are borne and 125 are not. 5 MiB
// and a byte get 180 s, so 175 are borne and 185 are not.
INSTANTIATE_TEST_SUITE_P(
    Devices, SlowWipes,
    testing::Values(WipeCase{"SeventyFiveSeconds", 1000, 75, true},
                    WipeCase{"JustUnderTwoMinutes", 1000, 119, true},
                    WipeCase{"SilentForTwoMinutes", 1000, 125, false},
                    WipeCase{"LargeImageThreeMinutes", (5u << 20) + 1, 175, true},
                    WipeCase{"LargeImageTooLong", (5u << 20) + 1, 185, false}),
    [](const testing::TestParamInfo<WipeCase>& c) { return std::string(c.param.name); });

TEST_F(ScriptedReplies, WipeWaitsAsLongAsBytesKeepComing) {
    // One byte every 100 s: slow, but never silent for 120 s.
    std::vector<size_t> script;
    // Each of the 11 bytes of the answer follows 99 silent seconds. A limit counted from the start
    // of the wipe would run out at 120 s, before the second byte; counted from the last byte, it
    // is never reached.
    for (int i = 0; i < 11; ++i) {
        const auto part = zerosThen(99, {1});
        script.insert(script.end(), part.begin(), part.end());
    }
    ScriptedPort slow(script, now);
    EXPECT_TRUE(otaWipe(slow));
    // All 1100 reads are used: the command neither gave up early nor read on after the eleventh
    // byte.
    EXPECT_EQ(slow.reads, script.size());
}

TEST_F(ScriptedReplies, DataFrameGivesUpAfterTenSilentSeconds) {
    const std::vector<uint8_t> image(3000, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    ScriptedPort port({18}, now);  // the first frame is answered, the second never
    EXPECT_FALSE(otaWrite(port));
    // One read for the answered first frame, then ten or eleven silent ones of a second each until
    // the limit is noticed.
    EXPECT_GE(port.reads, 11u);
    EXPECT_LE(port.reads, 12u);
    const auto writes = std::count_if(port.events.begin(), port.events.end(),
                                      [](const std::string& e) { return e.starts_with("write"); });
    // The 3000 bytes would make three frames, so a third write would show that the transfer went
    // on without an answer.
    EXPECT_EQ(writes, 2) << "no frame after the one left unanswered";
}

TEST_F(ScriptedReplies, DataFramesCountTheirRepliesAfresh) {
    const std::vector<uint8_t> image(2048, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    // 20 bytes to the first frame must not pay 2 of the 18 owed for the second.
    ScriptedPort port({20, 16, 2}, now);
    EXPECT_TRUE(otaWrite(port));
    // A running total would carry the 2 surplus bytes over: 2 + 16 = 18 would end the second wait
    // after the read of 16 and leave the last 2 bytes unread.
    EXPECT_EQ(port.reads, 3u);
    // Each full frame is 1024 bytes of data and 18 around them. The flush before every frame is
    // what drops late or surplus bytes of the reply before it.
    EXPECT_EQ(port.events, (std::vector<std::string>{"flush", "write 1042", "read 20", "flush",
                                                     "write 1042", "read 16", "read 2"}));
}

// --- Frames the port does not take ---------------------------------------------------
// A frame that did not go out whole cannot be answered: nothing waits for its answer,
// and nothing follows it.

constexpr SystemErrorCode somePortError = 5;

struct WriteFailureCase {
    const char* name;
    // A plain function pointer, so that one table can drive the wipe, write and activate commands,
    // and the set command by way of probe.
    OtaResult (*command)(SerialPort&);
    size_t failingWrite;  // counted from 1
    // The bytes that went out, the error, and whether the write stalled. The last one decides
    // between writeStalled and portFailed.
    SerialIo io;          // what the port says of it
    OtaResult expected;
    std::vector<std::string> events;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Gives otaSet the signature of the other commands. otaSet tells only success or failure here, so
// every failure becomes deviceSilent with no error code, which is why the probe rows expect none.
OtaResult probe(SerialPort& port) {
    return otaSet(port) ? OtaResult{} : OtaResult{OtaStop::deviceSilent};
}

class WriteFailures : public ScriptedReplies,
                      public testing::WithParamInterface<WriteFailureCase> {};

TEST_P(WriteFailures, EndTheCommandAtOnce) {
    const WriteFailureCase& c = GetParam();
    const std::vector<uint8_t> image(3000, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    // Enough answers for all three frames of the 3000 bytes: only the failed write can end the
    // transfer early, not a lack of replies.
    ScriptedPort port({18, 18, 18}, now);
    port.writeResults[c.failingWrite] = c.io;

    const OtaResult result = c.command(port);
    EXPECT_EQ(result.stop, c.expected.stop);
    EXPECT_EQ(result.error, c.expected.error);
    // The list must end with the failed write: no read follows it, and the rest of the frame is
    // not sent again.
    EXPECT_EQ(port.events, c.events);
    // This holds for the probe as well, whose one-second pause comes only after a set frame that
    // went out whole.
    EXPECT_TRUE(sleeps.empty()) << "waited for the answer to a frame that did not go out";
}

// In the half-way case two frames are answered and the third carries 3000 - 2048 = 952 bytes, 970
// with its 18 extra. The port takes 500 of them, and a part of a frame counts as a failure just as
// none of it does.
INSTANTIATE_TEST_SUITE_P(Commands, WriteFailures,
                         testing::Values(
                             // The probe counts a set frame that could not be written as no answer.
                             WriteFailureCase{"SetStalls",
                                              probe,
                                              1,
                                              {0, somePortError, true},
                                              {OtaStop::deviceSilent},
                                              {"flush", "write 24"}},
                             WriteFailureCase{"WipeStalls",
                                              otaWipe,
                                              1,
                                              {0, somePortError, true},
                                              {OtaStop::writeStalled, somePortError},
                                              {"flush", "write 24"}},
                             WriteFailureCase{"WipeFails",
                                              otaWipe,
                                              1,
                                              {0, somePortError, false},
                                              {OtaStop::portFailed, somePortError},
                                              {"flush", "write 24"}},
                             WriteFailureCase{"ThirdDataFrameStallsHalfWay",
                                              otaWrite,
                                              3,
                                              {500, somePortError, true},
                                              {OtaStop::writeStalled, somePortError},
                                              {"flush", "write 1042", "read 18", "flush",
                                               "write 1042", "read 18", "flush", "write 970"}},
                             WriteFailureCase{"ActivateStalls",
                                              otaActive,
                                              1,
                                              {10, somePortError, true},
                                              {OtaStop::writeStalled, somePortError},
                                              {"flush", "write 24"}}),
                         [](const testing::TestParamInfo<WriteFailureCase>& c) {
                             return std::string(c.param.name);
                         });

// --- Reads that fail --------------------------------------------------------------
// A read that times out reports no error; one that fails says the port itself has gone
// (unplugged, hung up): no answer can come, so nothing waits for one.

struct ReadFailureCase {
    const char* name;
    OtaResult (*command)(SerialPort&);
    std::vector<size_t> script;  // what the reads before the failing one bring
    // One more than the length of the script in each row, so the failure comes right after the
    // scripted reads.
    size_t failingRead;          // counted from 1
    OtaResult expected;
    std::vector<std::string> events;
};

void PrintTo(const ReadFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadFailures : public ScriptedReplies, public testing::WithParamInterface<ReadFailureCase> {};

TEST_P(ReadFailures, EndTheWaitAtOnce) {
    const ReadFailureCase& c = GetParam();
    const std::vector<uint8_t> image(3000, 0x55);
    fwd = image;
    fLength = static_cast<uint32_t>(image.size());
    ScriptedPort port(c.script, now);
    port.readErrors[c.failingRead] = somePortError;
    const auto start = now;

    const OtaResult result = c.command(port);
    EXPECT_EQ(result.stop, c.expected.stop);
    EXPECT_EQ(result.error, c.expected.error);
    // Ends with "read failed" in every row: a command that tried the port again would add an
    // event.
    EXPECT_EQ(port.events, c.events);
    // Only the probe's one-second pause and the empty reads before the failure take time.
    const auto emptyReads = static_cast<long>(std::count(c.script.begin(), c.script.end(), 0u));
    // Only the set command pauses between its write and its first read, so the row is told apart
    // by its function.
    const auto pause = c.command == probe ? 1000ms : 0ms;
    // An exact equality, possible because the clock stands still otherwise. The probe with two
    // quiet reads takes 1 s and two read timeouts, the wipe takes one timeout, and the second data
    // frame takes no time at all.
    EXPECT_EQ(now - start, pause + emptyReads * serialReadTimeout);
}

// Bytes already received do not soften a failure: the half-answered probe has 10 of 24 and the
// wipe 5 of 11, and both end there. The wipe and the data frame pass the port's error on, while
// the probe reports only that no right answer came.
INSTANTIATE_TEST_SUITE_P(
    Commands, ReadFailures,
    testing::Values(
        // The probe of a port that fails gives "Device res error" there and then.
        ReadFailureCase{"ProbeAfterTwoQuietReads",
                        probe,
                        {0, 0},
                        3,
                        {OtaStop::deviceSilent},
                        {"flush", "write 24", "read 0", "read 0", "read failed"}},
        ReadFailureCase{"ProbeHalfAnswered",
                        probe,
                        {10},
                        2,
                        {OtaStop::deviceSilent},
                        {"flush", "write 24", "read 10", "read failed"}},
        ReadFailureCase{"Wipe",
                        otaWipe,
                        {0, 5},
                        3,
                        {OtaStop::portFailed, somePortError},
                        {"flush", "write 24", "read 0", "read 5", "read failed"}},
        ReadFailureCase{"SecondDataFrame",
                        otaWrite,
                        {18},
                        2,
                        {OtaStop::portFailed, somePortError},
                        {"flush", "write 1042", "read 18", "flush", "write 1042", "read failed"}}),
    [](const testing::TestParamInfo<ReadFailureCase>& c) { return std::string(c.param.name); });

}  // namespace
