/*
 * Runs windowsPortName over a table of port names and compares each result with the exact string
 * expected.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "link/port.hpp"

namespace {

struct NameCase {
    std::string given;
    std::string opened;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in NameCase's namespace.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << '"' << c.given << '"';
}

class WindowsPortName : public testing::TestWithParam<NameCase> {};

TEST_P(WindowsPortName, GetsTheDeviceNamespacePrefixOnlyWhenItLacksOne) {
    EXPECT_EQ(windowsPortName(GetParam().given), GetParam().opened);
}

// COM7 becomes \\.\COM7, while \x, with just one leading backslash, and the empty name must come
// back unchanged.
INSTANTIATE_TEST_SUITE_P(Names, WindowsPortName,
                         testing::Values(NameCase{"COM7", "\\\\.\\COM7"},
                                         NameCase{"COM3", "\\\\.\\COM3"},
                                         NameCase{"COM12", "\\\\.\\COM12"},
                                         NameCase{"\\\\.\\COM7", "\\\\.\\COM7"},
                                         NameCase{"\\x", "\\x"}, NameCase{"", ""}));

}  // namespace
