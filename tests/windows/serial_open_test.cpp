#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/system_error.hpp"
#include "link/port.hpp"
#include "tests/windows/capture_output.hpp"

namespace {

// A port that cannot be opened: false, no current port, the error kept, and one line in
// the system's words that does not name the port.
struct FailedOpen {
    const char* name;
};

class SetSerialFailure : public testing::TestWithParam<FailedOpen> {};

TEST_P(SetSerialFailure, PrintsTheSystemsTextAndLeavesNoPort) {
    bool opened = true;
    const std::string output =
        wintest::captureOutput(ConsoleStream::out, [&] { opened = setSerial(GetParam().name); });
    EXPECT_FALSE(opened);
    EXPECT_EQ(s0, nullptr);
    EXPECT_EQ(sDevice0, GetParam().name);
    EXPECT_EQ(c0.name, GetParam().name);
    EXPECT_EQ(c0.baudRate, 0);
    EXPECT_EQ(c0.readTimeout, std::chrono::seconds(1));
    ASSERT_NE(sErr0, 0);
    EXPECT_EQ(output, "Serial open error " + systemErrorText(sErr0) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Ports, SetSerialFailure,
                         testing::Values(FailedOpen{"COM199"}, FailedOpen{""},
                                         FailedOpen{"\\\\.\\NoSuchDevice"}));

TEST(SetSerial, AbsentComPortIsFileNotFound) {
    wintest::captureOutput(ConsoleStream::out, [] { setSerial("COM199"); });
    EXPECT_EQ(sErr0, ERROR_FILE_NOT_FOUND);
}

}  // namespace
