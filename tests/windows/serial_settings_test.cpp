// The line settings every open gives a port, field by field, as the device needs them.
// A real port's settings cannot be read back under Wine, so the function that makes
// them is checked here.

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>

#include "link/serial_win.hpp"

namespace {

using namespace std::chrono_literals;

struct SettingsCase {
    const char* name;
    int64_t baudRate;
    std::chrono::nanoseconds readTimeout;
    DWORD expectedBaudRate;
    DWORD expectedReadTotalTimeoutConstant;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

class LineSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(LineSettings, AreEightNoneOneWithDtrOnlyAndTheTimedRead) {
    const SettingsCase& c = GetParam();
    const WinLineSettings settings = windowsLineSettings({"COM3", c.baudRate, c.readTimeout});

    const DCB& line = settings.line;
    EXPECT_EQ(line.DCBlength, 28u);
    EXPECT_EQ(line.BaudRate, c.expectedBaudRate);
    EXPECT_EQ(line.fBinary, 1u);
    EXPECT_EQ(line.fParity, 0u);
    EXPECT_EQ(line.fOutxCtsFlow, 0u);
    EXPECT_EQ(line.fOutxDsrFlow, 0u);
    EXPECT_EQ(line.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(line.fDsrSensitivity, 0u);
    EXPECT_EQ(line.fTXContinueOnXoff, 0u);
    EXPECT_EQ(line.fOutX, 0u);
    EXPECT_EQ(line.fInX, 0u);
    EXPECT_EQ(line.fErrorChar, 0u);
    EXPECT_EQ(line.fNull, 0u);
    EXPECT_EQ(line.fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
    EXPECT_EQ(line.fAbortOnError, 0u);
    EXPECT_EQ(line.fDummy2, 0u);
    EXPECT_EQ(line.wReserved, 0u);
    EXPECT_EQ(line.XonLim, 0u);
    EXPECT_EQ(line.XoffLim, 0u);
    EXPECT_EQ(line.ByteSize, 8u);
    EXPECT_EQ(line.Parity, NOPARITY);
    EXPECT_EQ(line.StopBits, ONESTOPBIT);
    EXPECT_EQ(line.XonChar, 0);
    EXPECT_EQ(line.XoffChar, 0);
    EXPECT_EQ(line.ErrorChar, 0);
    EXPECT_EQ(line.EofChar, 0);
    EXPECT_EQ(line.EvtChar, 0);
    EXPECT_EQ(line.wReserved1, 0u);

    // A read returns what is there, else the first byte to come, else nothing after the
    // constant; writes have no time-out of the port's own.
    const COMMTIMEOUTS& timeouts = settings.timeouts;
    EXPECT_EQ(timeouts.ReadIntervalTimeout, MAXDWORD);
    EXPECT_EQ(timeouts.ReadTotalTimeoutMultiplier, MAXDWORD);
    EXPECT_EQ(timeouts.ReadTotalTimeoutConstant, c.expectedReadTotalTimeoutConstant);
    EXPECT_EQ(timeouts.WriteTotalTimeoutMultiplier, 0u);
    EXPECT_EQ(timeouts.WriteTotalTimeoutConstant, 0u);

    EXPECT_EQ(serialQueueBytes, 64u);
}

INSTANTIATE_TEST_SUITE_P(
    Records, LineSettings,
    testing::Values(SettingsCase{"TheToolsOwn", 0, 1s, 0, 1000},
                    SettingsCase{"ARate", 115200, 1s, 115200, 1000},
                    SettingsCase{"OnlyTheLow32BitsOfTheRate", 0x1'0000'2580, 1s, 0x2580, 1000},
                    SettingsCase{"TimeOutTruncatedToMilliseconds", 0, 1999us, 0, 1},
                    SettingsCase{"TimeOutAtLeastOneMillisecond", 0, 0ns, 0, 1},
                    SettingsCase{"TimeOutBelowTheReservedMaximum", 0, std::chrono::hours(24 * 100),
                                 0, 0xFFFFFFFE}),
    [](const testing::TestParamInfo<SettingsCase>& c) { return std::string(c.param.name); });

}  // namespace
