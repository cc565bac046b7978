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

}  // namespace
