// The POSIX serial port over a real pseudo-terminal, with the simulated device on the
// other side.

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "link/access_hint.hpp"
#include "link/crc.hpp"
#include "link/frame.hpp"
#include "link/port.hpp"
#include "link/port_holder.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/link/stdout_capture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/held_terminal.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

class SerialPosix : public testing::Test {
  protected:
    void TearDown() override { s0.reset(); }

    // Opens the device's port as the current port, or fails the test.
    SerialPort& open(const FakeDevice& device) {
        StdoutCapture out;
        EXPECT_TRUE(setSerial(device.portPath()));
        EXPECT_EQ(out.lines(), std::vector<std::string>{});
        if (!s0) throw std::runtime_error("no port");
        return *s0;
    }

    // A port whose read time-out is far longer than any scheduling hiccup, for the
    // cases where a read must end before its time-out.
    SerialPort& openWithLongTimeOut(const FakeDevice& device) {
        SystemErrorCode error = 0;
        s0 = openSerialPort({device.portPath(), 0, longTimeOut}, error);
        if (!s0) throw std::runtime_error("no port: " + std::to_string(error));
        return *s0;
    }

    static constexpr std::chrono::milliseconds longTimeOut{10'000};
};

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double threadCpuMs() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// --- Opening ---------------------------------------------------------------------------

struct MissingCase {
    const char* name;
    std::string port;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialOpenMissing : public SerialPosix, public testing::WithParamInterface<MissingCase> {};

TEST_P(SerialOpenMissing, PrintsTheSystemText) {
    StdoutCapture out;
    EXPECT_FALSE(setSerial(GetParam().port));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"Serial open error No such file or directory"});
    EXPECT_EQ(s0, nullptr);
    EXPECT_EQ(sErr0, ENOENT);
    EXPECT_EQ(sDevice0, GetParam().port);
    EXPECT_EQ(c0.name, GetParam().port);
    EXPECT_EQ(c0.baudRate, 0);
    EXPECT_EQ(c0.readTimeout, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Ports, SerialOpenMissing,
                         testing::Values(MissingCase{"Absent", "/dev/otaflash-no-such-port"},
                                         MissingCase{"EmptyName", ""}),
                         [](const testing::TestParamInfo<MissingCase>& c) {
                             return std::string(c.param.name);
                         });

// Another program that holds the port the way the tool does.
int holdLikeAnotherProgram(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        ::flock(fd, LOCK_EX | LOCK_NB);
        ::ioctl(fd, TIOCEXCL);
    }
    return fd;
}

TEST_F(SerialPosix, APortHeldByAnotherProgramIsBusy) {
    FakeDevice device;
    const int holder = holdLikeAnotherProgram(device.portPath());
    ASSERT_GE(holder, 0);
    {
        StdoutCapture out;
        EXPECT_FALSE(setSerial(device.portPath()));
        EXPECT_EQ(out.lines(),
                  std::vector<std::string>{"Serial open error Device or resource busy"});
    }
    EXPECT_EQ(sErr0, EBUSY);
    EXPECT_EQ(s0, nullptr);
    ::ioctl(holder, TIOCNXCL);
    ::close(holder);
}

TEST_F(SerialPosix, APortTheToolHoldsIsBusyForOthers) {
    FakeDevice device;
    open(device);
    SystemErrorCode error = 0;
    EXPECT_EQ(openSerialPort({device.portPath(), 0, serialReadTimeout}, error), nullptr);
    EXPECT_EQ(error, EBUSY);
    const int other = ::open(device.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (other >= 0) {  // root gets past TIOCEXCL, but not past the lock
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    } else {
        EXPECT_EQ(errno, EBUSY);
    }
}

TEST_F(SerialPosix, ClosingThePortFreesItForOthers) {
    FakeDevice device;
    open(device);
    EXPECT_TRUE(setSerial(device.portPath())) << "the port current before is closed first";
    s0.reset();

    const int other = ::open(device.portPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
#ifdef TIOCGEXCL
    int exclusive = -1;
    ASSERT_EQ(::ioctl(other, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0)
        << "the terminal outlives the tool's descriptor and must not stay exclusive";
#endif
    ::close(other);
}

// A terminal program, a logger or a console on the line takes no lock: the port is
// busy all the same, and nothing of it changes, neither a byte nor a setting.
// Opens of `path` by anyone from now on (inotify's IN_OPEN).
class OpenWatch {
  public:
    explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0)
            throw std::runtime_error("no inotify watch on " + path);
    }
    ~OpenWatch() { ::close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    size_t opens() {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens_ += (event->mask & IN_OPEN) != 0;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return opens_;
    }

  private:
    int fd_;
    size_t opens_ = 0;
};

// The port is not even opened: an open raises DTR and RTS on a serial line.
void expectBusyAndUntouched(const testsupport::HeldTerminal& line) {
    const termios before = line.settings();
    OpenWatch watch(line.path());
    {
        StdoutCapture out;
        EXPECT_FALSE(setSerial(line.path()));
        EXPECT_EQ(out.lines(),
                  std::vector<std::string>{"Serial open error Device or resource busy"});
    }
    EXPECT_EQ(sErr0, EBUSY);
    EXPECT_EQ(s0, nullptr);
    EXPECT_EQ(watch.opens(), 0u) << "a held port was opened";
    EXPECT_EQ(line.written(), std::vector<uint8_t>{});
    EXPECT_TRUE(testsupport::sameSettings(line.settings(), before));
}

TEST_F(SerialPosix, APortAnotherProcessKeepsOpenIsBusyAndUntouched) {
    testsupport::HeldTerminal line;
    expectBusyAndUntouched(line);
    EXPECT_EQ(serialAccessHint(line.path(), EBUSY),
              "Close sleep (pid " + std::to_string(line.holderPid()) + "), which holds " +
                  line.path() + ", and run otaflash again.");
}

// A process whose main thread has ended shows no descriptor in /proc/<pid>/fd; its
// threads still hold the line.
TEST_F(SerialPosix, AProcessWhoseMainThreadEndedStillHoldsThePort) {
    testsupport::HeldTerminal line(true, OTAFLASH_WORKER_HOLDER);
    const std::filesystem::path ownTable = "/proc/" + std::to_string(line.holderPid()) + "/fd";
    const auto deadline = Clock::now() + 5s;
    while (!std::filesystem::is_empty(ownTable) && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::is_empty(ownTable)) << "the main thread did not end";
    expectBusyAndUntouched(line);
}

// A pseudo-terminal of a devpts instance of its own (a container's, a sandbox's) is
// numbered from 0 like the host's: held there, it says nothing of the host's with the
// same number. The holder is a child in a mount namespace of its own, which opens ptys
// there until it has the one with the host line's number.
TEST_F(SerialPosix, APtyOfAnotherDevptsInstanceIsNotTheHostsOne) {
    testsupport::HeldTerminal line(false);
    struct stat host {};
    ASSERT_EQ(::stat(line.path().c_str(), &host), 0);
    const unsigned int index = minor(host.st_rdev) + (major(host.st_rdev) - 136) * 256;
    const std::string privatePath = "/dev/pts/" + std::to_string(index);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Only system calls after the fork: the test runs threads.
    const pid_t child = ::fork();
    if (child == 0) {
        int failure = 0;
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666") != 0)
            failure = errno;
        for (unsigned int opened = 0; failure == 0;) {
            const int master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
            int unlock = 0;
            if (master < 0 || ::ioctl(master, TIOCSPTLCK, &unlock) != 0 ||
                ::ioctl(master, TIOCGPTN, &opened) != 0) {
                failure = errno;
            } else if (opened == index) {
                struct stat held {};
                const int slave = ::open(privatePath.c_str(), O_RDWR | O_NOCTTY);
                if (slave < 0 || ::fstat(slave, &held) != 0)
                    failure = errno;
                else if (held.st_rdev != host.st_rdev || held.st_dev == host.st_dev)
                    failure = -1;
                break;
            }
        }
        if (::write(ready[1], &failure, sizeof failure) < 0) ::_exit(1);
        if (failure == 0) ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    int failure = 1;
    const bool answered = ::read(ready[0], &failure, sizeof failure) == sizeof failure;
    ::close(ready[0]);
    if (!answered || failure != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(answered);
        ASSERT_NE(failure, -1) << "the private pty is not a namesake of the host's";
        GTEST_SKIP() << "no devpts instance of our own (needs root, or a user namespace): "
                     << std::strerror(failure);
    }

    EXPECT_FALSE(findPortHolder(line.path(), host).has_value());
    EXPECT_TRUE(setSerial(line.path())) << systemErrorText(sErr0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// ModemManager tries every new USB serial port for a few seconds; the package's udev
// rule keeps it away from the device, which is what the person at the console needs.
TEST_F(SerialPosix, ModemManagerHoldingThePortPointsToTheUdevRule) {
    testsupport::TempDir dir{"otaflash-holder"};
    const auto modemManager = dir / "ModemManager";
    std::filesystem::copy_file("/bin/sleep", modemManager);
    testsupport::HeldTerminal line(true, modemManager.string());
    EXPECT_EQ(serialAccessHint(line.path(), EBUSY),
              line.path() + " is in use by ModemManager (pid " + std::to_string(line.holderPid()) +
                  "), which probes new serial ports; the otaflash package's udev rule keeps it "
                  "away from the device.");
}

TEST_F(SerialPosix, ClosingGivesTheLineBackAsItWasFound) {
    testsupport::HeldTerminal line(false);  // cooked, and nobody has it open
    const termios before = line.settings();
    ASSERT_TRUE(setSerial(line.path()));
    EXPECT_FALSE(testsupport::sameSettings(line.settings(), before)) << "raw while in use";
    s0.reset();
    EXPECT_TRUE(testsupport::sameSettings(line.settings(), before));
}

// A process id that is certainly not running: a child that has ended and been reaped.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

struct LockFileCase {
    const char* name;
    enum Owner { otherProcess, thisProcess, endedProcess, noNumber } owner;
    bool held;
};

void PrintTo(const LockFileCase& c, std::ostream* os) {
    *os << c.name;
}

class LockFiles : public testing::TestWithParam<LockFileCase> {};

// A UUCP lock file (LCK..<name>, the process id in ASCII) holds the port while the
// process it names lives.
TEST_P(LockFiles, HoldThePortWhileTheirProcessLives) {
    testsupport::HeldTerminal line(false);
    struct stat node {};
    ASSERT_EQ(::stat(line.path().c_str(), &node), 0);
    testsupport::TempDir lockDir{"otaflash-locks"};
    testsupport::ChildProcess other({"sleep", "30"});

    pid_t pid = 0;
    switch (GetParam().owner) {
        case LockFileCase::otherProcess:
            pid = other.pid();
            break;
        case LockFileCase::thisProcess:
            pid = ::getpid();
            break;
        case LockFileCase::endedProcess:
            pid = endedProcess();
            break;
        case LockFileCase::noNumber:
            break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    const std::string base = line.path().substr(line.path().rfind('/') + 1);
    testsupport::writeFile(lockDir / ("LCK.." + base), pid != 0 ? text : "garbage\n");

    const auto holder = findPortHolder(line.path(), node, {"/nonexistent", lockDir.path()});
    ASSERT_EQ(holder.has_value(), GetParam().held);
    if (holder) {
        EXPECT_EQ(holder->pid, other.pid());
        EXPECT_EQ(holder->name, "sleep");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Owners, LockFiles,
    testing::Values(LockFileCase{"ALiveProcess", LockFileCase::otherProcess, true},
                    LockFileCase{"ThisProcess", LockFileCase::thisProcess, false},
                    LockFileCase{"AnEndedProcess", LockFileCase::endedProcess, false},
                    LockFileCase{"NoProcessNumber", LockFileCase::noNumber, false}),
    [](const testing::TestParamInfo<LockFileCase>& c) { return std::string(c.param.name); });

TEST_F(SerialPosix, OwnDescriptorsHoldNothing) {
    testsupport::HeldTerminal line(false);
    const int own = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    struct stat node {};
    ASSERT_EQ(::fstat(own, &node), 0);
    EXPECT_FALSE(findPortHolder(line.path(), node).has_value());
    ::close(own);
}

TEST_F(SerialPosix, OpenSetsRawEightNOneWithoutFlowControlAndKeepsTheRate) {
    FakeDevice device;
    const termios before = device.lineSettings();
    open(device);
    const termios t = device.lineSettings();

    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
#ifdef CRTSCTS
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
#endif
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    // The terminal's own timed read: whatever is there, else the first byte within 1 s.
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 10);
    EXPECT_EQ(::cfgetospeed(&t), ::cfgetospeed(&before));
    EXPECT_EQ(::cfgetispeed(&t), ::cfgetispeed(&before));
    EXPECT_NE(::cfgetospeed(&t), static_cast<speed_t>(B0)) << "rate 0 hangs up the line";
}

// --- Reading, writing, flushing --------------------------------------------------------

TEST_F(SerialPosix, AQuietPortReturnsNothingAfterTheReadTimeOut) {
    FakeDevice device;
    SerialPort& port = open(device);
    Bytes buffer(100);
    const auto start = Clock::now();
    const SerialIo io = port.read(buffer);
    const double ms = millisecondsSince(start);
    std::printf("quiet read returned after %.1f ms\n", ms);
    EXPECT_EQ(io.count, 0u);
    EXPECT_EQ(io.error, 0);
    EXPECT_GE(ms, 990.0) << "returned before the read time-out";
}

TEST_F(SerialPosix, WaitingBytesComeBackAtOnce) {
    FakeDevice device;
    SerialPort& port = openWithLongTimeOut(device);
    const Bytes five = {'H', 'E', 'L', 'L', 'O'};
    device.send(five);
    std::this_thread::sleep_for(100ms);  // let them reach the port's queue

    Bytes buffer(100);
    const auto start = Clock::now();
    const SerialIo io = port.read(buffer);
    const double ms = millisecondsSince(start);
    std::printf("read of 5 waiting bytes took %.3f ms\n", ms);
    EXPECT_EQ(io.error, 0);
    ASSERT_EQ(io.count, 5u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 5), five);
    EXPECT_LT(ms, longTimeOut.count() / 2.0) << "waited for the time-out although bytes were there";
}

TEST_F(SerialPosix, TheFirstByteToArriveEndsTheRead) {
    FakeDevice device;
    SerialPort& port = openWithLongTimeOut(device);
    std::thread late([&] {
        std::this_thread::sleep_for(300ms);
        const Bytes three = {'a', 'b', 'c'};
        device.send(three);
    });
    Bytes buffer(100);
    const auto start = Clock::now();
    const SerialIo io = port.read(buffer);
    const double ms = millisecondsSince(start);
    late.join();
    std::printf("read ended %.1f ms after it began, bytes sent after 300 ms\n", ms);
    EXPECT_EQ(io.count, 3u);
    EXPECT_EQ(io.error, 0);
    EXPECT_LT(ms, longTimeOut.count() / 2.0) << "waited for the time-out although a byte had come";
}

TEST_F(SerialPosix, ABufferSmallerThanWhatWaitsTakesItsSizeAndLeavesTheRest) {
    FakeDevice device;
    SerialPort& port = open(device);
    device.send(Bytes(30, 'x'));
    std::this_thread::sleep_for(100ms);
    Bytes buffer(20);
    EXPECT_EQ(port.read(buffer).count, 20u);
    EXPECT_EQ(port.read(buffer).count, 10u);
}

TEST_F(SerialPosix, FlushDiscardsStaleBytes) {
    FakeDevice device;
    SerialPort& port = open(device);
    device.send(Bytes(24, 'x'));  // an earlier reply nobody read
    std::this_thread::sleep_for(100ms);
    port.flush();
    Bytes buffer(100);
    const SerialIo io = port.read(buffer);
    EXPECT_EQ(io.count, 0u);
    EXPECT_EQ(io.error, 0);
}

TEST_F(SerialPosix, WriteHandsOverEveryByteOfALongBurst) {
    FakeDevice device;
    SerialPort& port = open(device);
    // Far more than a pseudo-terminal buffers: the write must wait for the device to read.
    Bytes image(40 * 1024);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
    const auto set = buildSetFrame(0, static_cast<uint32_t>(image.size()), crc(image), 1024);
    Bytes burst(set.begin(), set.end());
    Bytes frame;
    for (uint32_t offset = 0; offset < image.size(); offset += 1024) {
        buildDataFrame(offset, std::span(image).subspan(offset, 1024), frame);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    const SerialIo io = port.write(burst);
    EXPECT_EQ(io.count, burst.size());
    EXPECT_EQ(io.error, 0);
    ASSERT_TRUE(device.waitForFrames(41, 5s));
    EXPECT_EQ(device.image(0), image);
}

TEST_F(SerialPosix, AHungUpPortFailsReadsAtOnce) {
    FakeDevice device;
    SerialPort& port = openWithLongTimeOut(device);
    device.vanish();
    Bytes buffer(100);
    const auto start = Clock::now();
    const SerialIo io = port.read(buffer);
    const double ms = millisecondsSince(start);
    std::printf("read on the hung-up port took %.3f ms\n", ms);
    EXPECT_EQ(io.count, 0u);
    EXPECT_EQ(io.error, EIO);
    EXPECT_LT(ms, longTimeOut.count() / 2.0) << "a hung-up port must not look like a quiet one";
    const Bytes some = {1, 2, 3};
    EXPECT_NE(port.write(some).error, 0);
    port.flush();  // must not crash or hang
}

// A line that takes no data (its output suspended, as by flow control or a jammed
// adapter): the write gives up once nothing moved for the stall limit, without
// spinning, and the port still closes at once.
TEST_F(SerialPosix, AWriteToAJammedPortGivesUpAfterTheStallLimit) {
    FakeDevice device;
    SerialPort& port = open(device);
    device.jam();
    const Bytes frame(1042, 0x5A);

    const auto start = Clock::now();
    const double cpuStart = threadCpuMs();
    const SerialIo io = port.write(frame);
    const double ms = millisecondsSince(start);
    const double cpuMs = threadCpuMs() - cpuStart;
    std::printf("jammed write gave up after %.0f ms, %.2f ms of CPU\n", ms, cpuMs);
    EXPECT_TRUE(io.stalled);
    EXPECT_EQ(io.error, ETIMEDOUT);
    EXPECT_LT(io.count, frame.size());
    EXPECT_GE(ms, 0.99 * static_cast<double>(serialWriteStallLimit.count()));
    EXPECT_LT(ms, static_cast<double>(serialWriteStallLimit.count()) + 2000.0);
    EXPECT_LT(cpuMs, 50.0) << "the wait spun";

    const auto closeStart = Clock::now();
    s0.reset();
    EXPECT_LT(millisecondsSince(closeStart), 1000.0);
}

}  // namespace
