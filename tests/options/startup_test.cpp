// The start of a run of the built tool: banner, ./app.bin and the idle state after "End".
// A run mode name the tool does not know keeps the device side out of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;

using Lines = std::vector<std::string>;

std::vector<std::string> toolArgv(std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::builtProgram("otaflash-testbed").string());
    return args;
}

// What goes into the working directory before the run.
enum class AppBin { missing, directory, file, tooLong };

struct UnreadableCase {
    const char* name;
    AppBin appBin;
    std::string errorLine;
};

void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableAppBin : public testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableAppBin, EndsWithStatusZero) {
    TempDir dir;
    if (GetParam().appBin == AppBin::directory) std::filesystem::create_directory(dir / "app.bin");
    if (GetParam().appBin == AppBin::tooLong) {
        // A sparse file one byte longer than the protocol's 32-bit length can announce.
        testsupport::writeFile(dir / "app.bin", "");
        std::filesystem::resize_file(dir / "app.bin", uint64_t{1} << 32);
    }
    ChildProcess child(toolArgv({"-fn", "x"}), dir.path().string());
    EXPECT_EQ(child.waitForExit(20s), 0);
    EXPECT_EQ(child.stdoutLines(),
              (Lines{"Ver 1.8", GetParam().errorLine, "No app firmware, exit"}));
    EXPECT_EQ(child.stderrText(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableAppBin,
    testing::Values(
        UnreadableCase{"Missing", AppBin::missing, "open ./app.bin: No such file or directory"},
        UnreadableCase{"Directory", AppBin::directory, "read ./app.bin: Is a directory"},
        UnreadableCase{"LongerThan32Bits", AppBin::tooLong,
                       "read ./app.bin: file is too large (4294967296 bytes; at most 4294967295 "
                       "can be sent)"}));

TEST(UnreadableAppBin, DefaultRunModeDoesNothingEither) {
    TempDir dir;
    ChildProcess child(toolArgv({}), dir.path().string());
    EXPECT_EQ(child.waitForExit(20s), 0);
    EXPECT_EQ(child.stdoutLines(), (Lines{"Ver 1.8", "open ./app.bin: No such file or directory",
                                          "No app firmware, exit"}));
}

struct FoundCase {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    std::string fnQuoted;  // the -fn value as standard error names it
};

// What a name that is no run mode gets on standard error.
std::string noRunMode(const std::string& quoted) {
    return "-fn " + quoted +
           " names no run mode: nothing was done.\n"
           "The run modes:\n"
           "  -fn u   update the firmware from ./app.bin (the default)\n"
           "  -fn cu  update the support image, then the firmware from ./app.bin\n"
           "  -fn bl  switch the device to its update mode and say whether it answers\n"
           "  -fn t   send the update-mode message and look for the device, nothing more\n";
}

void PrintTo(const FoundCase& c, std::ostream* os) {
    *os << c.name;
}

class FoundAppBin : public testing::TestWithParam<FoundCase> {};

// Nothing happens between the length line and "End" for a name that is no run mode, and
// the tool stays until it is closed; standard error names the run modes.
TEST_P(FoundAppBin, PrintsLengthEndAndStays) {
    const FoundCase& c = GetParam();
    TempDir dir;
    testsupport::writeFile(dir / "app.bin", c.content);
    ChildProcess child(toolArgv(c.args), dir.path().string());
    ASSERT_TRUE(child.waitForStdoutLine("End", 20s)) << child.stdoutText() << child.stderrText();
    EXPECT_FALSE(child.waitForExit(1500ms).has_value()) << "the tool must stay after End";
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.stdoutLines(),
              (Lines{"Ver 1.8", "Found app firmware, length " + std::to_string(c.content.size()),
                     "End"}));
    EXPECT_EQ(child.stderrText(), noRunMode(c.fnQuoted));
    child.kill();
    EXPECT_FALSE(child.running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FoundAppBin,
    testing::Values(
        FoundCase{"Empty", "", {"-fn", "x"}, "\"x\""},
        FoundCase{"FiveBytes", std::string("\x00\x01\xff\n\r", 5), {"-fn", "x"}, "\"x\""},
        FoundCase{"UpperCaseName", "abc", {"-fn", "T"}, "\"T\""},
        FoundCase{"EmptyName", "abc", {"-fn="}, "\"\""},
        FoundCase{"Unprintable", "abc", {"-fn", "u\n"}, "\"u\\n\""},
        FoundCase{"ModeAndId", "abcd", {"-fn", "x", "-m", "5", "-id", "0x10"}, "\"x\""}));

// With -exit the report is the same, and the status says that there was nothing to send.
TEST(UnreadableAppBin, WithExitEndsWithStatusThree) {
    TempDir dir;
    ChildProcess child(toolArgv({"-exit"}), dir.path().string());
    EXPECT_EQ(child.waitForExit(20s), 3);
    EXPECT_EQ(child.stdoutLines(), (Lines{"Ver 1.8", "open ./app.bin: No such file or directory",
                                          "No app firmware, exit"}));
    EXPECT_EQ(child.stderrText(), "");
}

// -exit ends the tool after "End" instead of idling; a name that is no run mode did
// nothing, which a script reads as a bad command line.
TEST(FoundAppBin, WithExitEndsAfterEnd) {
    TempDir dir;
    testsupport::writeFile(dir / "app.bin", "abc");
    ChildProcess child(toolArgv({"-exit", "-fn", "x"}), dir.path().string());
    EXPECT_EQ(child.waitForExit(20s), 2);
    EXPECT_EQ(child.stdoutLines(), (Lines{"Ver 1.8", "Found app firmware, length 3", "End"}));
    EXPECT_EQ(child.stderrText(), noRunMode("\"x\""));
}

}  // namespace
