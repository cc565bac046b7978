// A person without the right to open the device's port: the report keeps its line and
// standard error says who may open the port and how to become one of them. The suite
// runs as root, whom permissions never stop, so the test bed runs as the user nobody.

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakedev/fake_device.hpp"
#include "tests/support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
using Lines = std::vector<std::string>;

struct AccessCase {
    const char* name;
    mode_t portMode;  // 0 stands for a port that does not exist
    bool rootGroup;   // the port belongs to group 0 rather than dialout
    std::string errorLine;
    std::string hint;  // empty: nothing is added to standard error
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

class PortAccess : public testing::TestWithParam<AccessCase> {};

TEST_P(PortAccess, ReportLineStaysAndStandardErrorExplains) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the port to another group";
    const group* dialout = ::getgrnam("dialout");
    ASSERT_NE(dialout, nullptr) << "Debian's group for serial ports";

    FakeDevice device;
    std::string port = device.portPath();
    if (GetParam().portMode == 0) {
        port += "-gone";
    } else {
        ASSERT_EQ(::chown(port.c_str(), 0, GetParam().rootGroup ? 0 : dialout->gr_gid), 0);
        ASSERT_EQ(::chmod(port.c_str(), GetParam().portMode), 0);
    }

    // nobody must reach the program, its working directory, app.bin and the port list;
    // the build tree may lie where nobody cannot go.
    TempDir dir{"otaflash-access"};
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(testsupport::builtProgram("otaflash-testbed"),
                               dir / "otaflash-testbed");
    testsupport::writeFile(dir / "app.bin", std::string(100, 'x'));
    testsupport::writeFile(dir / "ports", port + "\n");

    ChildProcess tool({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                       (dir / "otaflash-testbed").string(), "-fn", "t"},
                      dir.path().string(), {{"OTAFLASH_TEST_PORTS", (dir / "ports").string()}});
    ASSERT_TRUE(tool.waitForStdoutLine("End", 60s)) << tool.stdoutText() << tool.stderrText();
    tool.kill();  // it stays idle after End; its standard error is complete once it is gone

    EXPECT_EQ(tool.stdoutLines(),
              (Lines{"Ver 1.8", "Found app firmware, length 100", GetParam().errorLine, "End"}));
    const Lines errors = tool.stderrLines();
    const auto hints = std::count_if(errors.begin(), errors.end(), [](const std::string& line) {
        return line.starts_with("You may not use");
    });
    if (GetParam().hint.empty()) {
        EXPECT_EQ(hints, 0) << tool.stderrText();
    } else {
        EXPECT_EQ(hints, 1) << tool.stderrText();
        EXPECT_NE(
            std::find(errors.begin(), errors.end(), "You may not use " + port + GetParam().hint),
            errors.end())
            << tool.stderrText();
    }
    EXPECT_EQ(device.frameCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PortAccess,
    testing::Values(
        AccessCase{"GroupMayOpenIt", 0660, false, "Serial open error Permission denied",
                   ": it belongs to the group \"dialout\". To get access, either join that group "
                   "(sudo usermod -aG dialout $USER) and log in again, or install the otaflash "
                   "package, whose udev rule lets whoever is logged in use the device."},
        AccessCase{"OnlyTheOwnerMayOpenIt", 0600, false, "Serial open error Permission denied",
                   ": only its owner may, not its group \"dialout\". To get access, install the "
                   "otaflash package, whose udev rule lets whoever is logged in use the device."},
        // Nobody is told to join the administrators' group.
        AccessCase{"RootsGroupIsNeverOffered", 0660, true, "Serial open error Permission denied",
                   ": it is kept for the system's administrators. To get access, install the "
                   "otaflash package, whose udev rule lets whoever is logged in use the device."},
        AccessCase{"MissingPortNeedsNoWord", 0, false,
                   "Serial open error No such file or directory", ""}),
    [](const auto& row) { return std::string(row.param.name); });

// A port listed a moment before the person may open it, as udev sets its group after the
// kernel lists it: the run keeps trying the new port until its fixed wait would have
// ended, and the report shows the last try. One that stays closed gets today's lines,
// no earlier than the fixed wait.
struct LateAccessCase {
    const char* name;
    bool opensLater;
    Lines report;  // after the banner and the length line
};

void PrintTo(const LateAccessCase& c, std::ostream* os) {
    *os << c.name;
}

class LateAccess : public testing::TestWithParam<LateAccessCase> {};

TEST_P(LateAccess, NewPortIsTriedUntilTheFixedWaitEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the port to another user";
    FakeDevice device;
    const std::string port = device.portPath();
    ASSERT_EQ(::chown(port.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(port.c_str(), 0600), 0);
    TempDir dir{"otaflash-access"};
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::copy_file(testsupport::builtProgram("otaflash-testbed"),
                               dir / "otaflash-testbed");
    testsupport::writeFile(dir / "app.bin", std::string(100, 'x'));
    testsupport::writeFile(dir / "ports", "");
    const auto start = std::chrono::steady_clock::now();
    ChildProcess tool({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                       (dir / "otaflash-testbed").string(), "-fn", "bl"},
                      dir.path().string(), {{"OTAFLASH_TEST_PORTS", (dir / "ports").string()}});
    std::this_thread::sleep_for(1500ms);
    testsupport::writeFile(dir / "ports", port + "\n");
    if (GetParam().opensLater) {
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
    }
    const std::string verdict = GetParam().report.back();
    ASSERT_TRUE(tool.waitForStdoutLine(verdict, 30s)) << tool.stdoutText() << tool.stderrText();
    const auto verdictAfter = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(tool.waitForStdoutLine("End", 10s));
    tool.kill();
    Lines expected{"Ver 1.8", "Found app firmware, length 100", "切换到测试模式"};
    expected.insert(expected.end(), GetParam().report.begin(), GetParam().report.end());
    expected.push_back("End");
    EXPECT_EQ(tool.stdoutLines(), expected) << tool.stderrText();
    if (GetParam().opensLater) {
        EXPECT_LT(verdictAfter, 3500ms) << "found as soon as it could be opened";
    } else {
        EXPECT_GE(verdictAfter, 3900ms) << "the fixed wait: 1 s and 3 s after the messages";
        const Lines errors = tool.stderrLines();
        EXPECT_EQ(std::count_if(
                      errors.begin(), errors.end(),
                      [](const std::string& line) { return line.starts_with("You may not use"); }),
                  1)
            << "the hint of the last try alone\n"
            << tool.stderrText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LateAccess,
    testing::Values(
        LateAccessCase{"OpensHalfASecondLater", true, {"Device res correct", "切换到测试模式成功"}},
        LateAccessCase{
            "StaysClosed", false, {"Serial open error Permission denied", "切换到测试模式失败"}}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
