// The status lines of the transfer and of a slow probe: shown on standard error only when
// that is a terminal, and erased before the next line of the report.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/console.hpp"
#include "link/image.hpp"
#include "link/ota.hpp"
#include "link/port.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/link/scripted_port.hpp"
#include "tests/link/stdout_capture.hpp"

namespace {

// Puts `replacement` in place of standard error while it lives.
class StderrRedirect {
  public:
    explicit StderrRedirect(int replacement) : saved_(::dup(STDERR_FILENO)) {
        ::dup2(replacement, STDERR_FILENO);
    }
    ~StderrRedirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    StderrRedirect(const StderrRedirect&) = delete;
    StderrRedirect& operator=(const StderrRedirect&) = delete;

  private:
    int saved_;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 100) > 0 && (ready.revents & POLLIN) != 0) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

class TransferProgress : public testing::Test {
  protected:
    void SetUp() override {
        image.assign(3000, 0x5A);
        fwd = image;
        fileID = 0;
        fLength = static_cast<uint32_t>(image.size());
        ASSERT_TRUE(setSerial(device.portPath()));
        StdoutCapture announce;
        ASSERT_TRUE(otaSet(*s0));  // the device takes data only for an announced image
    }
    void TearDown() override { s0.reset(); }

    // Sends the image and prints one report line, with standard error on `errFd`.
    std::vector<std::string> transferThenPrint(int errFd) {
        StdoutCapture out;
        {
            StderrRedirect err(errFd);
            EXPECT_TRUE(otaWrite(*s0));
            printLine("Update time 1s");
        }
        return out.lines();
    }

    FakeDevice device;
    std::vector<uint8_t> image;
};

// A terminal and its other end, for standard error.
struct Terminal {
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    }
    ~Terminal() {
        ::close(terminal);
        ::close(master);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int master = -1;
    int terminal = -1;
};

TEST_F(TransferProgress, OnATerminalIsShownThenErasedBeforeTheNextLine) {
    Terminal tty;
    ASSERT_GE(tty.terminal, 0);

    EXPECT_EQ(transferThenPrint(tty.terminal), std::vector<std::string>{"Update time 1s"});
    const std::string shown = drain(tty.master);
    // The last update shows the whole image, then the line is erased for the report.
    const std::string complete = "\r\x1b[KSent 3000 of 3000 bytes (100%), ";
    const size_t at = shown.rfind(complete);
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with(" KiB/s\r\x1b[K")) << shown;
}

TEST_F(TransferProgress, ElsewhereNothingExtraIsWritten) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    EXPECT_EQ(transferThenPrint(pipeFds[1]), std::vector<std::string>{"Update time 1s"});
    ::close(pipeFds[1]);
    EXPECT_EQ(drain(pipeFds[0]), "");
    ::close(pipeFds[0]);
}

// A port that says nothing takes the probe's 22 reads, about 23 s: the terminal says which
// port is tried, and the line goes before the report's.
class ProbeStatus : public testing::Test {
  protected:
    void SetUp() override {
        setClockHooksForTesting(
            {[this] { return now; }, [this](std::chrono::milliseconds d) { now += d; }});
        fwd = {};
        fLength = 0;
        sDevice0 = "/dev/ttyS0";
    }
    void TearDown() override {
        setClockHooksForTesting({});
        sDevice0.clear();
    }

    // The probe's report line, and what the terminal showed.
    std::pair<std::vector<std::string>, std::string> probe(std::vector<size_t> script) {
        Terminal tty;
        EXPECT_GE(tty.terminal, 0);
        ScriptedPort port(std::move(script), now);
        StdoutCapture out;
        {
            StderrRedirect err(tty.terminal);
            otaSet(port);
        }
        return {out.lines(), drain(tty.master)};
    }

    std::chrono::nanoseconds now{1'000'000'000};
};

TEST_F(ProbeStatus, ASilentPortIsNamedWhileItIsTriedThenErased) {
    const auto [report, shown] = probe({});
    EXPECT_EQ(report, std::vector<std::string>{"Device res error"});
    EXPECT_EQ(shown, "\r\x1b[KTrying /dev/ttyS0: no answer yet\u2026\r\x1b[K");
}

TEST_F(ProbeStatus, ADeviceThatAnswersAtOnceShowsNothing) {
    const auto [report, shown] = probe({24});
    EXPECT_EQ(report, std::vector<std::string>{"Device res correct"});
    EXPECT_EQ(shown, "");
}

// A unit of a run side by side: elsewhere than on a terminal its progress comes as
// plain lines, at each quarter, tagged with its port; untagged again, nothing more.
TEST_F(TransferProgress, AUnitSaysHowFarItIsInPlainLinesTaggedWithItsPort) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    setConsoleTag("/dev/ttyACM1");
    EXPECT_EQ(transferThenPrint(pipeFds[1]), std::vector<std::string>{"Update time 1s"});
    setConsoleTag({});
    ::close(pipeFds[1]);
    const std::string shown = drain(pipeFds[0]);
    ::close(pipeFds[0]);
    EXPECT_NE(shown.find("/dev/ttyACM1: Sent 3000 of 3000 bytes (100%), "), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\r'), std::string::npos) << "no status line on a pipe";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 2) << "at most one line a quarter\n"
                                                               << shown;
}

// Two units' status lines on a terminal: one line each, kept in place below each other,
// and a line printed meanwhile goes above them.
TEST(StatusLines, OneLinePerUnitKeptInPlace) {
    Terminal tty;
    ASSERT_GE(tty.terminal, 0);
    {
        StderrRedirect err(tty.terminal);
        setConsoleTag("COM5");
        showStatus("wiping");
        std::thread([] {
            setConsoleTag("COM6");
            showStatus("wiping");
            showStatus("Sent 1024 of 2048 bytes (50%)");
            setConsoleTag({});  // the unit is done: its line goes
        }).join();
        printErrorLine("a note");
        setConsoleTag({});
    }
    const std::string shown = drain(tty.master);
    // The terminal turns each line feed into a carriage return and a line feed.
    EXPECT_NE(shown.find("\r\x1b[KCOM5: wiping\r\n\x1b[KCOM6: wiping"), std::string::npos)
        << testing::PrintToString(shown);
    EXPECT_NE(shown.find("\r\x1b[1A\x1b[J\r\x1b[KCOM5: wiping\r\n\x1b[KCOM6: Sent 1024"),
              std::string::npos)
        << testing::PrintToString(shown);
    EXPECT_NE(shown.find("COM5: a note\r\n\r\x1b[KCOM5: wiping"), std::string::npos)
        << testing::PrintToString(shown);
}

// Held lines wait, and go out in their order as one piece.
TEST(HeldLines, WaitAndGoOutInTheirOrder) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    HeldLines held;
    {
        StderrRedirect err(pipeFds[1]);
        StdoutCapture out;
        holdLines(&held);
        printLine("Device res correct");
        printErrorLine("a hint");  // standard error is not held unless asked
        held.errorsToo = true;
        printErrorLine("held hint");
        holdLines(nullptr);
        ASSERT_EQ(held.lines.size(), 2u);
        EXPECT_EQ(held.lines[0].second, "Device res correct");
        writeHeldLines(held);
        EXPECT_EQ(out.lines(), std::vector<std::string>{"Device res correct"});
    }
    ::close(pipeFds[1]);
    EXPECT_EQ(drain(pipeFds[0]), "a hint\nheld hint\n");
    ::close(pipeFds[0]);
}

}  // namespace
