// Which MIDI outputs are the device's, whether it came back, and the lines that say so.

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/follow_device.hpp"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

struct ReturnCase {
    const char* name;
    Names before;
    Names atDiscovery;
    Names left;
    Names now;
    std::optional<std::string> back;
};

void PrintTo(const ReturnCase& c, std::ostream* os) {
    *os << c.name;
}

class DeviceReturn : public testing::TestWithParam<ReturnCase> {};

TEST_P(DeviceReturn, LeftAtTheSwitchAndListedAgain) {
    const ReturnCase& c = GetParam();
    const Names left = midiOutputsThatLeft(c.before, c.atDiscovery);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(midiOutputBack(left, c.atDiscovery, c.now), c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceReturn,
    testing::Values(
        ReturnCase{"DeviceLeavesAndComesBack",
                   {"Synth", "Through"},
                   {"Through"},
                   {"Synth"},
                   {"Through", "Synth"},
                   "Synth"},
        ReturnCase{
            "NotBackYet", {"Synth", "Through"}, {"Through"}, {"Synth"}, {"Through"}, std::nullopt},
        // A composite device, or one behind a DIN interface: nothing left, nothing to see.
        ReturnCase{
            "NothingLeft", {"Synth", "Through"}, {"Through", "Synth"}, {}, {"Synth"}, std::nullopt},
        ReturnCase{"NewOutputIsNotTheDevice", {"Synth"}, {}, {"Synth"}, {"Other"}, std::nullopt},
        // Two identical units left; one is back, the other waits in its update mode.
        ReturnCase{"OneOfTwoIdenticalUnits",
                   {"Synth", "Synth", "Through"},
                   {"Through"},
                   {"Synth", "Synth"},
                   {"Through", "Synth"},
                   "Synth"},
        // Of two identical units one left: the other's listing is not a return.
        ReturnCase{"IdenticalUnitThatStayedIsNotAReturn",
                   {"Synth", "Synth"},
                   {"Synth"},
                   {"Synth"},
                   {"Synth"},
                   std::nullopt},
        ReturnCase{"IdenticalUnitBack",
                   {"Synth", "Synth"},
                   {"Synth"},
                   {"Synth"},
                   {"Synth", "Synth"},
                   "Synth"},
        ReturnCase{"NoMidiOutputs", {}, {}, {}, {}, std::nullopt}),
    [](const testing::TestParamInfo<ReturnCase>& param) { return std::string(param.param.name); });

TEST(DeviceReturnLines, SayWhatHappened) {
    EXPECT_EQ(deviceBackLine("Synth:Synth MIDI 1", 2'440ms),
              "The device is back as a MIDI instrument: Synth:Synth MIDI 1 (2.4 s after the "
              "activation).");
    EXPECT_EQ(deviceBackLine("Synth", 12'960ms),
              "The device is back as a MIDI instrument: Synth (13.0 s after the activation).");
    const Names notBack = deviceNotBackLines();
    ASSERT_EQ(notBack.size(), 2u);
    EXPECT_EQ(notBack[0], "The device has not come back as a MIDI instrument within 30 s.");
    EXPECT_NE(notBack[1].find("Unplug it and plug it in again"), std::string::npos);
    EXPECT_NE(notBack[1].find("run the update again"), std::string::npos);
    EXPECT_EQ(moreDevicesLine(
                  {{"/dev/ttyACM1", "F4:12:FA:00:00:01"}, {"/dev/ttyACM2", "F4:12:FA:00:00:02"}}),
              "2 more devices switched to their update mode: /dev/ttyACM1 (serial "
              "F4:12:FA:00:00:01), /dev/ttyACM2 (serial F4:12:FA:00:00:02). To update every "
              "unit, run otaflash -all. Running otaflash without -all would switch the updated "
              "device again.");
    EXPECT_EQ(moreDevicesLine({{"COM7", ""}}),
              "1 more device switched to its update mode: COM7. To update every unit, run "
              "otaflash -all. Running otaflash without -all would switch the updated device "
              "again.");
}

// The lowest count of each name since discovery is what a return is counted from.
struct BaselineCase {
    const char* name;
    Names before;
    Names atDiscovery;
    std::vector<Names> looks;  // the lists seen since, in order
    std::optional<std::string> back;
};

void PrintTo(const BaselineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReturnBaseline : public testing::TestWithParam<BaselineCase> {};

TEST_P(ReturnBaseline, CountsFromTheLowestSeen) {
    const BaselineCase& c = GetParam();
    const Names left = midiOutputsThatLeft(c.before, c.atDiscovery);
    Names baseline = c.atDiscovery;
    std::optional<std::string> back;
    for (const Names& now : c.looks) {
        back = midiOutputBack(left, baseline, now);
        if (back) break;
        baseline = lowerBaseline(left, baseline, now);
    }
    EXPECT_EQ(back, c.back);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReturnBaseline,
    testing::Values(
        // Two identical units; the other leaves after discovery, then the updated one
        // returns: the count is back where it was at discovery, and that is a return.
        BaselineCase{"OtherUnitLeavesAfterDiscovery",
                     {"Synth", "Synth"},
                     {"Synth"},
                     {{}, {"Synth"}},
                     "Synth"},
        BaselineCase{"OtherUnitLeavesAndNothingReturns",
                     {"Synth", "Synth"},
                     {"Synth"},
                     {{}, {}, {}},
                     std::nullopt},
        BaselineCase{"OtherUnitStays", {"Synth", "Synth"}, {"Synth"}, {{"Synth"}}, std::nullopt},
        BaselineCase{"OtherUnitStaysThenUpdatedReturns",
                     {"Synth", "Synth"},
                     {"Synth"},
                     {{"Synth"}, {"Synth", "Synth"}},
                     "Synth"},
        // An output of another name coming and going changes nothing.
        BaselineCase{"OtherNamesDoNotCount",
                     {"Synth", "Through"},
                     {"Through"},
                     {{}, {"Through"}},
                     std::nullopt}),
    [](const testing::TestParamInfo<BaselineCase>& param) {
        return std::string(param.param.name);
    });

// Ports that appear after the activation are the updated unit under a new name.
TEST(OtherUnitPorts, OnlyThoseListedAtTheActivationAndStillThere) {
    EXPECT_EQ(otherUnitPorts({"/dev/ttyACM0", "/dev/ttyACM1"}, {"/dev/ttyACM1", "/dev/ttyACM2"},
                             "/dev/ttyACM0"),
              Names{"/dev/ttyACM1"});
    EXPECT_EQ(otherUnitPorts({"/dev/ttyACM0"}, {"/dev/ttyACM0", "/dev/ttyACM1"}, "/dev/ttyACM0"),
              Names{});
    EXPECT_EQ(otherUnitPorts({"COM5", "COM6"}, {}, "COM5"), Names{});
}

}  // namespace
