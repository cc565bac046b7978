/*
 * Plays the tool's part against the simulated device over a real pseudo-terminal: a test builds a
 * FakeDevice with the options it needs, opens its port through RawPort, writes frames and checks
 * the answer bytes. What the device made of the frames is read back through its accessors.
 * Recording happens on the device's serving thread, so a test first waits, by reading the whole
 * answer or, where none is due, with waitForFrames or waitUntil. Broken frames are a parameterised
 * suite that shares one test body. The last test runs the device as a separate program instead,
 * and talks to it through a pipe, signals and its exit status.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "link/crc.hpp"
#include "link/frame.hpp"
#include "tests/fakedev/fake_device.hpp"
#include "tests/fakedev/tool_side.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// At least one frame must have been recorded, since back() on an empty vector is undefined;
// callers wait or check the count first.
FakeFrame lastFrame(const FakeDevice& device) {
    return device.frames().back();
}

TEST(FakeDevice, RecordsASetFrameWithItsFieldsAndAnswersIt) {
    FakeDevice device;
    RawPort port(device.portPath());
    ASSERT_TRUE(port.isOpen());
    port.write(asBytes(buildSetFrame(2, 0x1234, 0xABCD, 1024)));

    // Reading the answer also serves as the wait: the count below is taken without waitForFrames,
    // which relies on a frame being recorded before its answer is complete.
    const Bytes answer = port.readAll(24, 3s);
    EXPECT_EQ(answer.size(), 24u);
    // 04 is the end-of-file character of wine mode, where one inside an answer would cut the read
    // short.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), 0x04), 0);
    ASSERT_EQ(device.frameCount(), 1u);
    const FakeFrame frame = lastFrame(device);
    EXPECT_TRUE(frame.valid) << frame.problem;
    EXPECT_EQ(frame.command, static_cast<uint8_t>(FakeCommand::set));
    EXPECT_EQ(frame.fileId, 2);
    // The two bytes differ, so a length read in the wrong byte order would not match; the same
    // goes for the CRC below.
    EXPECT_EQ(frame.imageLength, 0x1234u);
    EXPECT_EQ(frame.imageCrc, 0xABCD);
    EXPECT_EQ(frame.chunkSize, 1024u);
    EXPECT_EQ(frame.bytes.size(), 24u);
}

// The name becomes the last part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct BadFrameCase {
    const char* name;
    Bytes bytes;
    const char* problem;  // a part of the expected problem text
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name with a failure,
// instead of a dump of the struct's bytes.
void PrintTo(const BadFrameCase& c, std::ostream* os) {
    *os << c.name;
}

// Takes the frame by value, so the shared wipe0 stays intact for the other cases. The index must
// lie within the frame.
Bytes withByte(Bytes bytes, size_t index, uint8_t value) {
    bytes[index] = value;
    return bytes;
}

// Breaks the frame only if the two bytes differ; swapping equal ones would leave it valid.
Bytes swapped(Bytes bytes, size_t a, size_t b) {
    std::swap(bytes[a], bytes[b]);
    return bytes;
}

// The valid frame that most cases start from: each changes one thing in it, so the problem
// reported can be tied to that change.
const Bytes wipe0 = asBytes(buildWipeFrame(0));
const Bytes chunk3 = {'a', 'b', 'c'};

class FakeDeviceRejects : public testing::TestWithParam<BadFrameCase> {};

TEST_P(FakeDeviceRejects, ABrokenFrameAndDoesNotAnswerIt) {
    FakeDevice device;
    RawPort port(device.portPath());
    port.write(GetParam().bytes);
    // No answer will come to wait for, so the record is the signal. It also makes the silence
    // checked at the end count from a frame the device has already judged.
    ASSERT_TRUE(device.waitForFrames(1, 3s));
    const FakeFrame frame = device.frames().front();
    EXPECT_FALSE(frame.valid);
    EXPECT_NE(frame.problem.find(GetParam().problem), std::string::npos) << frame.problem;
    EXPECT_TRUE(port.read(200ms).empty());
}

// The expected texts pin down which check speaks up. In DataLengthFieldsDisagree the payload
// length stays 11, that is 8 bytes beside the 3 of the chunk, while byte 15 now claims a chunk of
// 2, which would need 10. DataBeforeAnySet is a well-formed frame that fails by its place alone.
// The stray bytes have to come back as one record of 4 bytes, not as four records.
INSTANTIATE_TEST_SUITE_P(
    Layout, FakeDeviceRejects,
    testing::Values(BadFrameCase{"WrongCrc", withByte(wipe0, 9, 0x1D), "CRC"},
                    BadFrameCase{"CrcHighByteFirst", swapped(wipe0, 9, 10), "CRC"},
                    BadFrameCase{"FillNotZero", withByte(wipe0, 23, 0x01), "fill byte 23"},
                    BadFrameCase{"WrongMarker", withByte(wipe0, 2, 0x02), "marker 02"},
                    BadFrameCase{"WipeWithLongPayload", withByte(wipe0, 7, 2), "payload length 2"},
                    BadFrameCase{"DataLengthFieldsDisagree", withByte(dataFrame(0, chunk3), 15, 2),
                                 "payload length 11 for a chunk of 2"},
                    BadFrameCase{"DataBeforeAnySet", dataFrame(0, chunk3), "before any set"},
                    BadFrameCase{"StrayBytes", Bytes{0x00, 0x11, 0x5A, 0x22}, "4 bytes outside"},
                    BadFrameCase{"UnknownCommand", withByte(wipe0, 3, 0x09), "unknown command 09"}),
    [](const testing::TestParamInfo<BadFrameCase>& c) { return std::string(c.param.name); });

TEST(FakeDevice, ReassemblesAnImageAndCountsItsActivation) {
    FakeDevice device;
    RawPort port(device.portPath());
    // One byte more than two full chunks, so the last data frame carries a single byte: 1024 +
    // 1024 + 1.
    const Bytes image = testImage(2049);
    port.write(asBytes(buildSetFrame(0, 2049, crc(image), 1024)));
    EXPECT_EQ(port.readAll(24, 3s).size(), 24u);
    port.write(asBytes(buildWipeFrame(0)));
    EXPECT_EQ(port.readAll(11, 3s).size(), 11u);
    for (uint32_t offset = 0; offset < image.size(); offset += 1024) {
        const size_t size = std::min<size_t>(1024, image.size() - offset);
        port.write(dataFrame(offset, std::span(image).subspan(offset, size)));
        EXPECT_EQ(port.readAll(18, 3s).size(), 18u);
    }
    port.write(asBytes(buildActivateFrame(0)));
    // Activation has no answer by default (activateReply is 0), so the test waits for the record:
    // set, wipe, three data frames and activate make 6.
    ASSERT_TRUE(device.waitForFrames(6, 3s));

    for (const FakeFrame& frame : device.frames()) EXPECT_TRUE(frame.valid) << frame.problem;
    EXPECT_EQ(device.image(0), image);
    EXPECT_EQ(device.activations(0), 1u);
    EXPECT_FALSE(device.image(2).has_value());
}

TEST(FakeDevice, FlagsADataFrameOutOfOrder) {
    FakeDevice device;
    RawPort port(device.portPath());
    const Bytes image = testImage(2048);
    port.write(asBytes(buildSetFrame(0, 2048, crc(image), 1024)));
    // The second half goes first. The frame itself is sound, so the one thing to object to is its
    // offset: 1024 where the transfer stands at 0.
    port.write(dataFrame(1024, std::span(image).subspan(1024)));
    ASSERT_TRUE(device.waitForFrames(2, 3s));
    const FakeFrame frame = lastFrame(device);
    EXPECT_FALSE(frame.valid);
    EXPECT_EQ(frame.problem, "offset 1024, expected 0");
}

TEST(FakeDevice, SplitsAnAnswer) {
    FakeDeviceOptions options;
    options.splitAt = 10;
    // The first read below waits 400 ms at most, less than this pause, so it ends before the rest
    // is due: 10 bytes of the 24, then the other 14. Bring the two times together and the split
    // can no longer be told apart.
    options.splitPause = 500ms;
    FakeDevice device(options);
    RawPort port(device.portPath());
    port.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    EXPECT_EQ(port.read(400ms).size(), 10u);
    EXPECT_EQ(port.readAll(14, 3s).size(), 14u);
}

TEST(FakeDevice, SurvivesThePortBeingClosedAndOpenedAgain) {
    FakeDevice device;
    for (int round = 0; round < 3; ++round) {
        // The port closes at the end of each round, so the next one opens the same path anew while
        // the device keeps running.
        RawPort port(device.portPath());
        ASSERT_TRUE(port.isOpen()) << "round " << round;
        port.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
        EXPECT_EQ(port.readAll(24, 3s).size(), 24u) << "round " << round;
    }
    // The record carries on across the reopenings: one set frame per round.
    EXPECT_EQ(device.frameCount(), 3u);
}

TEST(FakeDevice, InWineModeEndsEveryAnswerWithEndOfFile) {
    FakeDeviceOptions options;
    options.wine = true;
    FakeDevice device(options);
    RawPort port(device.portPath());
    port.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));

    // Canonical input: one read gives exactly the answer, the second 04 an empty read.
    const Bytes answer = port.read(3s);
    // A single read, not readAll: the terminal ends it at the first 04 and does not deliver that
    // byte, hence 24 bytes and no 04 among them.
    EXPECT_EQ(answer.size(), 24u);
    EXPECT_EQ(std::count(answer.begin(), answer.end(), 0x04), 0);
    const termios settings = device.lineSettings();
    EXPECT_NE(settings.c_lflag & ICANON, 0u);
    // With echo on, the terminal would send the device's own answers back to it as if the tool had
    // written them.
    EXPECT_EQ(settings.c_lflag & ECHO, 0u);
    EXPECT_EQ(settings.c_cc[VEOF], 0x04);
    // Canonical mode edits its input line: an answer byte equal to the erase or kill character
    // would delete bytes before it. Zero switches both characters off.
    EXPECT_EQ(settings.c_cc[VERASE], 0);
    EXPECT_EQ(settings.c_cc[VKILL], 0);
}

// Announces a 3000-byte image and sends its first two data frames: the set frame and
// data frame 0 are answered; gives whether data frame 1 was.
bool secondDataFrameAnswered(FakeDevice& device, RawPort& port, const Bytes& image) {
    // The helper may run twice on one device, whose record keeps growing, so the wait below counts
    // from here.
    const size_t before = device.frameCount();
    port.write(asBytes(buildSetFrame(0, 3000, crc(image), 1024)));
    EXPECT_EQ(port.readAll(24, 3s).size(), 24u);
    port.write(dataFrame(0, std::span(image).subspan(0, 1024)));
    EXPECT_EQ(port.readAll(18, 3s).size(), 18u);
    port.write(dataFrame(1024, std::span(image).subspan(1024, 1024)));
    EXPECT_TRUE(device.waitForFrames(before + 3, 3s));
    // The frame is known to have been recorded by now, so a short read means that the device kept
    // quiet, not that the frame was still on its way.
    return port.readAll(18, 300ms).size() == 18u;
}

TEST(FakeDevice, SilentFromADataFrameOn) {
    FakeDeviceOptions options;
    options.silentFromFrame = 1;
    FakeDevice device(options);
    RawPort port(device.portPath());
    EXPECT_FALSE(secondDataFrameAnswered(device, port, testImage(3000)));
    // A new set frame does not end this silence. It is the fourth frame, after the three that the
    // helper sent.
    port.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    ASSERT_TRUE(device.waitForFrames(4, 3s));
    EXPECT_TRUE(port.read(300ms).empty());
}

TEST(FakeDevice, SilentAtOneDataFrameOnlyThenAnswersANewTransfer) {
    FakeDeviceOptions options;
    // Data frames are counted over the device's life: the first transfer sends 0 and 1, the second
    // 2 and 3, so the repeat no longer meets this number.
    options.silentAtFrame = 1;
    FakeDevice device(options);
    RawPort port(device.portPath());
    const Bytes image = testImage(3000);
    EXPECT_FALSE(secondDataFrameAnswered(device, port, image));
    // The tool starts over: every frame is answered now.
    EXPECT_TRUE(secondDataFrameAnswered(device, port, image));
}

TEST(FakeDevice, VanishesAtADataFrame) {
    FakeDeviceOptions options;
    options.vanishAtFrame = 0;
    FakeDevice device(options);
    RawPort port(device.portPath());
    const Bytes image = testImage(10);
    port.write(asBytes(buildSetFrame(0, 10, crc(image), 1024)));
    EXPECT_EQ(port.readAll(24, 3s).size(), 24u);
    port.write(dataFrame(0, image));
    ASSERT_TRUE(device.waitForFrames(2, 3s));
    // The frame is recorded before the port goes, so the wait above is not enough; this gives the
    // port up to 1 s more (100 times 10 ms).
    for (int i = 0; i < 100 && !device.vanished(); ++i) ::usleep(10'000);
    EXPECT_TRUE(device.vanished());

    // The line has hung up: the read ends with end of file, not with an answer.
    const Bytes after = port.read(1s);
    EXPECT_TRUE(after.empty());
}

// A device without a MIDI side that restarts when its app image is activated: the line
// hangs up at once, and a new port appears later, in the update mode again.
TEST(FakeDevice, RestartsAtTheActivationOfTheAppImage) {
    FakeDeviceOptions options;
    options.restartAtActivation = 300ms;
    FakeDevice device(options);
    const std::string first = device.portPath();
    RawPort port(first);
    const Bytes image = testImage(10);
    port.write(asBytes(buildSetFrame(0, 10, crc(image), 1024)));
    EXPECT_EQ(port.readAll(24, 3s).size(), 24u);
    // The image was announced but none of its data sent: the activate frame alone brings on the
    // restart.
    port.write(asBytes(buildActivateFrame(0)));
    ASSERT_TRUE(device.waitUntil([&] { return device.activations(0) == 1; }, 3s));
    EXPECT_TRUE(port.read(1s).empty()) << "the line did not hang up";
    // The new port appears a moment before the mode is set: wait for both.
    ASSERT_TRUE(device.waitUntil(
        [&] { return !device.portPath().empty() && device.mode() == FakeMode::update; }, 3s))
        << "mode " << static_cast<int>(device.mode()) << ", port " << device.portPath();

    // The old descriptor belongs to the line that hung up, so the port is opened afresh, under the
    // path the device gives now.
    RawPort again(device.portPath());
    again.write(asBytes(buildSetFrame(0, 10, crc(image), 1024)));
    EXPECT_EQ(again.readAll(24, 3s).size(), 24u);
}

// A flash takes its time: the wipe is answered after erasing the announced image at the
// erase pace, every data frame after the write latency.
TEST(FakeDevice, TakesItsFlashTimeToAnswerTheWipeAndEachDataFrame) {
    FakeDeviceOptions options;
    // The announced size sets the time, not the data sent: 5 * 512 * 1024 bytes are 2.5 MiB, and
    // 2.5 times 400 ms makes the 1000 ms expected below.
    options.erasePerMiB = 400ms;
    options.writeLatency = 150ms;
    FakeDevice device(options);
    RawPort port(device.portPath());
    const Bytes image = testImage(2048);
    // 2.5 MiB announced: 1 s to erase, whatever arrives later.
    port.write(asBytes(buildSetFrame(0, 5 * 512 * 1024, crc(image), 1024)));
    EXPECT_EQ(port.readAll(24, 3s).size(), 24u);

    using Clock = std::chrono::steady_clock;
    // Taken before the write, so that the device's whole delay falls inside the measured time.
    // Only a lower bound is checked, as a busy machine may add to it.
    auto sent = Clock::now();
    port.write(asBytes(buildWipeFrame(0)));
    EXPECT_EQ(port.readAll(11, 4s).size(), 11u);
    EXPECT_GE(Clock::now() - sent, 1000ms);
    for (uint32_t offset = 0; offset < image.size(); offset += 1024) {
        sent = Clock::now();
        port.write(dataFrame(offset, std::span(image).subspan(offset, 1024)));
        EXPECT_EQ(port.readAll(18, 3s).size(), 18u);
        EXPECT_GE(Clock::now() - sent, 150ms) << "offset " << offset;
    }
}

// Lines come back without their newline; a file that cannot be opened gives an empty list.
std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The test bed's port list holds the port's path while the port exists, and keeps the
// other ports listed in it.
TEST(FakeDevice, KeepsItsPathInThePortListWhileThePortExists) {
    // The process id keeps test runs going on at the same time out of each other's directory.
    const std::string dir = testing::TempDir() + "otaflash-ports-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string list = dir + "/ports";
    // The temporary stream closes at the end of the statement, so the line is on file before the
    // device reads the list.
    std::ofstream(list) << "/dev/ttyS0\n";
    FakeDeviceOptions options;
    options.portFile = list;
    {
        FakeDevice device(options);
        // Checked without waiting: the path has to be listed by the time the constructor returns,
        // and gone by the time vanish() does.
        EXPECT_EQ(linesOf(list), (std::vector<std::string>{"/dev/ttyS0", device.portPath()}));
        device.vanish();
        EXPECT_EQ(linesOf(list), std::vector<std::string>{"/dev/ttyS0"});
    }
    options.portFileFields = "usb\t303a";  // what the system would say of the port
    {
        // The first device is gone by now; the list file takes one device process at a time.
        FakeDevice device(options);
        EXPECT_EQ(linesOf(list),
                  (std::vector<std::string>{"/dev/ttyS0", device.portPath() + "\tusb\t303a"}));
    }
    EXPECT_EQ(linesOf(list), std::vector<std::string>{"/dev/ttyS0"}) << "the device has gone";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
        << "no temporary file left behind";
    std::filesystem::remove_all(dir);
}

// A real device holds nothing of its port on the computer: the simulated one holds the
// master side only, so that no process has the port open before the tool does, and the
// tool does not find it held by another program.
TEST(FakeDevice, HoldsNoDescriptorOnItsPort) {
    FakeDevice device;
    struct stat port {};
    ASSERT_EQ(::stat(device.portPath().c_str(), &port), 0);
    // The device runs inside this process, so a slave side it held open would show up among these
    // descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat target {};
        // stat follows the entry to the open file itself. An entry that cannot be resolved is
        // passed over, as the directory listing's own descriptor may be closed by then.
        if (::stat(entry.path().c_str(), &target) == 0 && S_ISCHR(target.st_mode)) {
            // st_rdev is the device number of the terminal, so it matches whatever path the
            // descriptor was opened by. The master side has a different one.
            EXPECT_NE(target.st_rdev, port.st_rdev) << entry.path() << " is the port";
        }
    }
    RawPort tool(device.portPath());  // and it serves whoever opens it
    tool.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
    EXPECT_EQ(tool.readAll(24, 3s).size(), 24u);
}

// The program: prints its port on one line, serves, and ends cleanly on SIGTERM.
TEST(FakeDeviceProgram, PrintsItsPortAndStopsOnSigterm) {
    // The program's standard output. The parent closes its write end after the fork: otherwise a
    // child that died early would not give end of file, and the read would sit out its timeout.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string link =
        testing::TempDir() + "otaflash-fakedev-link-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Between fork and exec the child makes plain system calls only, and the link's path was built
    // beforehand. Exit status 127 means that the program could not be started.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execl(OTAFLASH_FAKEDEV_PATH, "otaflash-fakedev", "--link", link.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);

    // Read byte by byte up to the newline; end of file or 5 s without a byte also ends it, and the
    // prefix check below then fails on what was read.
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);

    struct stat port {};
    EXPECT_EQ(line.rfind("/dev/pts/", 0), 0u) << line;
    // stat follows the link, so this also proves that it leads to an existing terminal.
    EXPECT_EQ(::stat(link.c_str(), &port), 0);
    EXPECT_TRUE(S_ISCHR(port.st_mode));
    {
        // The scope closes the port again before the program is told to stop.
        RawPort raw(line);
        ASSERT_TRUE(raw.isOpen());
        raw.write(asBytes(buildSetFrame(0, 0, 0xFFFF, 1024)));
        EXPECT_EQ(raw.readAll(24, 3s).size(), 24u);
    }

    ::kill(child, SIGTERM);
    int status = 0;
    bool ended = false;
    // Polls without blocking, 100 times 50 ms, so that a program that ignores the signal fails the
    // test rather than hanging it.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) ::usleep(50'000);
    }
    EXPECT_TRUE(ended) << "still serving 5 s after SIGTERM";
    // Leaves no process behind: the child is killed and then reaped, and its status makes the
    // checks below fail.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // False when the signal itself ended the program, so it must catch SIGTERM and exit on its
    // own.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // lstat looks at the link itself; stat would also fail on a link left dangling, and so miss
    // it.
    EXPECT_NE(::lstat(link.c_str(), &port), 0) << "the link outlived the device";
}

}  // namespace
