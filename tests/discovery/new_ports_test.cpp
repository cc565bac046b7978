// The wait for the device's serial port after the update-mode message, and the order of
// discovery afterwards, over the test bed's port list and a clock of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "discovery/new_ports.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using std::chrono::milliseconds;

struct FirstCase {
    const char* name;
    Names listed;  // in probe order
    Names before;
    Names ordered;
};

void PrintTo(const FirstCase& c, std::ostream* os) {
    *os << c.name;
}

class NewPortsFirst : public testing::TestWithParam<FirstCase> {};

TEST_P(NewPortsFirst, NewOnesThenTheRestEachInListOrder) {
    EXPECT_EQ(newPortsFirst(GetParam().listed, GetParam().before), GetParam().ordered);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NewPortsFirst,
    testing::Values(
        FirstCase{"NothingNew", {"a", "b"}, {"a", "b"}, {"a", "b"}},
        FirstCase{"NewOneLastComesFirst", {"a", "b", "c"}, {"a", "b"}, {"c", "a", "b"}},
        FirstCase{"TwoNewKeepTheirOrder", {"x", "a", "y", "b"}, {"a", "b"}, {"x", "y", "a", "b"}},
        FirstCase{"GoneSinceStayGone", {"c", "b"}, {"a", "b"}, {"c", "b"}},
        FirstCase{"AllNew", {"b", "a"}, {}, {"b", "a"}}, FirstCase{"EmptyList", {}, {"a"}, {}}),
    [](const testing::TestParamInfo<FirstCase>& param) { return std::string(param.param.name); });

// The port list at each moment: which ports are listed from when until when (ms since the
// wait began; `until` 0 means for ever).
struct Listing {
    std::string port;
    int from_ms;
    int until_ms = 0;
};

struct WaitCase {
    const char* name;
    Names before;
    std::vector<Listing> timeline;
    int bound_ms;
    int returns_at_ms;  // when the wait ends
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

// A clock that only moves when the code sleeps; each sleep then rewrites the port list
// for the new time, and the reads of the list are counted through their times.
class WaitForNewPort : public testing::TestWithParam<WaitCase> {
  protected:
    void SetUp() override {
        setenv("OTAFLASH_TEST_PORTS", (dir_ / "ports").string().c_str(), 1);
        writeList(GetParam().before);
        setClockHooksForTesting({[this] { return now_; },
                                 [this](milliseconds duration) {
                                     EXPECT_GT(duration, 0ms);
                                     now_ += duration;
                                     writeListAt(now_);
                                     ++sleeps_;
                                 }});
    }

    void TearDown() override { setClockHooksForTesting({}); }

    void writeList(const Names& ports) {
        std::string text;
        for (const std::string& port : ports) text += port + "\n";
        testsupport::writeFile(dir_ / "ports", text);
    }

    void writeListAt(std::chrono::nanoseconds at) {
        const auto ms = std::chrono::duration_cast<milliseconds>(at - start_).count();
        Names ports = GetParam().before;
        for (const Listing& listing : GetParam().timeline)
            if (ms >= listing.from_ms && (listing.until_ms == 0 || ms < listing.until_ms))
                ports.push_back(listing.port);
        writeList(ports);
    }

    testsupport::TempDir dir_{"otaflash-new-ports"};
    std::chrono::nanoseconds start_ = std::chrono::hours(1);
    std::chrono::nanoseconds now_ = start_;
    int sleeps_ = 0;
};

TEST_P(WaitForNewPort, EndsOnceANewPortSettledOrAtTheBound) {
    const WaitCase& c = GetParam();
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    writeListAt(now_);
    const auto waitEnd = waitForNewPort(before, milliseconds(c.bound_ms));
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(now_ - start_).count(), c.returns_at_ms);
    EXPECT_EQ(waitEnd - start_, milliseconds(c.bound_ms));
    // One look at the list per sleep and one before: never more often than every 100 ms.
    EXPECT_LE(sleeps_, c.bound_ms / 100);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitForNewPort,
    testing::Values(
        // The device's port at 1.5 s: seen at once, settled 200 ms later.
        WaitCase{
            "PortAppearsAfterTheMessage", {"/dev/ttyS0"}, {{"/dev/ttyACM0", 1500}}, 6000, 1700},
        WaitCase{
            "PortAppearingBetweenLooksIsSeenAtTheNext", {}, {{"/dev/ttyACM0", 1450}}, 6000, 1700},
        WaitCase{"NoNewPortKeepsTheWholeWait", {"/dev/ttyS0", "/dev/ttyACM0"}, {}, 6000, 6000},
        WaitCase{
            "PortThatGoesWhileSettlingDoesNotCount", {}, {{"/dev/ttyACM0", 500, 600}}, 3000, 3000},
        WaitCase{"PortThatGoesAndComesBackSettlesAnew",
                 {},
                 {{"/dev/ttyACM0", 500, 600}, {"/dev/ttyACM0", 1000}},
                 3000,
                 1200},
        WaitCase{"PortTooLateToSettleEndsWithTheBound", {}, {{"/dev/ttyACM0", 2900}}, 3000, 3000},
        WaitCase{"PortListedAlreadyWhenTheWaitStarts", {}, {{"/dev/ttyACM1", 0}}, 6000, 200}),
    [](const testing::TestParamInfo<WaitCase>& param) { return std::string(param.param.name); });

// Without a note (the list could not be read before the message) the wait is the plain
// sleep of old.
TEST(WaitForNewPortWithoutNote, SleepsTheWholeBoundAtOnce) {
    std::vector<milliseconds> sleeps;
    setClockHooksForTesting({[] { return std::chrono::nanoseconds(0); },
                             [&](milliseconds duration) { sleeps.push_back(duration); }});
    waitForNewPort({}, 6000ms);
    setClockHooksForTesting({});
    EXPECT_EQ(sleeps, std::vector<milliseconds>{6000ms});
}

TEST(PortsNewSinceTrigger, NamesThePortsThatCameAndNoneWithoutANote) {
    testsupport::TempDir dir("otaflash-new-ports");
    setenv("OTAFLASH_TEST_PORTS", (dir / "ports").string().c_str(), 1);
    testsupport::writeFile(dir / "ports", "/dev/ttyS0\n");
    EXPECT_EQ(portsNewSinceTrigger({}), Names{});
    const PortsBeforeTrigger before = notePortsBeforeTrigger();
    EXPECT_TRUE(before.noted);
    testsupport::writeFile(dir / "ports", "/dev/ttyS0\n/dev/ttyACM1\n/dev/ttyACM0\n");
    EXPECT_EQ(portsNewSinceTrigger(before), (Names{"/dev/ttyACM1", "/dev/ttyACM0"}));
}

}  // namespace
