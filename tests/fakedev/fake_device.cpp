#include "tests/fakedev/fake_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "tests/fakedev/midi_input.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t controlFrameBytes = 24;
constexpr uint32_t largestChunk = 65536;  // anything longer is taken for a broken length field
constexpr uint8_t appFileId = 0;          // activating it reboots the whole device

// The one MIDI message that switches the device to its update mode: F0, the ASCII text
// otaUpdateApp, F7. The device's own copy, independent of the tool's.
const std::vector<uint8_t> updateModeMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                                                'a',  't', 'e', 'A', 'p', 'p', 0xF7};

// CRC-16/MODBUS, bit by bit: the device's own, independent of the tool's table.
uint16_t crc16(const uint8_t* data, size_t size) {
    uint16_t reg = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        reg ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            reg = (reg & 1) != 0 ? static_cast<uint16_t>((reg >> 1) ^ 0xA001)
                                 : static_cast<uint16_t>(reg >> 1);
    }
    return reg;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

// Answer bytes: letters only, so that no byte is ever a line or end-of-file character
// of a terminal in canonical mode.
std::vector<uint8_t> answerBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
    return bytes;
}

// What the device is doing in a mode, for its log.
const char* doing(FakeMode mode) {
    switch (mode) {
        case FakeMode::normal:
            return "in normal mode";
        case FakeMode::switching:
            return "switching";
        case FakeMode::update:
            return "in update mode";
        case FakeMode::rebooting:
            return "rebooting";
    }
    return "";
}

std::string hexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t byte : bytes) text += (text.empty() ? "" : " ") + hex(byte, 2);
    return text;
}

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Puts `path` into the port list `file` (one port per line: its path, then `fields`
// after a tab when given) or takes its line out. The new list goes to a temporary file
// that then replaces the old one, so that a tool reading the list sees either all of
// the old one or all of the new. Devices of one process share the lock. Returns an
// error text, empty on success.
std::string updatePortFile(const std::string& file, const std::string& path,
                           const std::string& fields, bool present) {
    static std::mutex lock;
    static std::atomic<unsigned> serial{0};
    std::lock_guard guard(lock);

    std::vector<std::string> lines;
    std::ifstream in(file);
    if (!in && !present) return {};  // no list, nothing to take out
    for (std::string line; std::getline(in, line);)
        if (line.substr(0, line.find('\t')) != path) lines.push_back(line);
    if (present) lines.push_back(fields.empty() ? path : path + "\t" + fields);

    const std::string temporary =
        file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const std::string& line : lines) out << line << '\n';
        out.close();
        if (!out) {
            ::unlink(temporary.c_str());
            return "cannot write " + temporary;
        }
    }
    if (std::rename(temporary.c_str(), file.c_str()) != 0) {
        const std::string problem = "cannot rename " + temporary + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return problem;
    }
    return {};
}

struct PendingImage {
    uint32_t length = 0;
    uint16_t crc = 0;
    uint32_t chunkSize = 0;
    std::vector<uint8_t> bytes;
    uint32_t next = 0;  // where the next data frame must start
};

struct ScheduledWrite {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t frameIndex;
};

}  // namespace

struct FakeDevice::State {
    FakeDeviceOptions options;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::unique_ptr<FakeMidiInput> midiInput;  // with a MIDI side, while it is there
    std::string midiName;                      // its "client:port", guarded by the mutex
    std::thread server;

    mutable std::mutex mutex;  // guards what follows, and every write to the master
    mutable std::condition_variable changed;
    std::string path;  // empty while there is no port
    // The device holds the master side only, as a real device holds nothing of its
    // port: a descriptor of ours on the slave would make another program of the
    // computer hold the port, and the tool finds such a port busy. The path stays while
    // the master is open; with nobody on the slave the line is hung up until its next
    // open.
    int master = -1;
    std::vector<FakeFrame> frames;
    std::map<uint8_t, std::vector<uint8_t>> images;
    std::map<uint8_t, size_t> activations;
    std::map<uint8_t, PendingImage> pending;
    std::optional<uint8_t> currentFile;
    FakeMode mode = FakeMode::update;
    size_t reboots = 0;
    std::vector<std::vector<uint8_t>> midiMessages;
    bool stopping = false;
    bool vanishRequested = false;
    bool isVanished = false;

    // The serving thread's own.
    std::vector<uint8_t> received;
    std::vector<ScheduledWrite> scheduled;
    uint32_t dataFrames = 0;
    bool mute = false;
    uint32_t announcedLength = 0;              // by the last set frame: what a wipe erases
    std::optional<Clock::time_point> modeDue;  // when switching or rebooting is over

    ~State() {
        midiInput.reset();  // first: its thread wakes ours through wakeWrite
        for (const int fd : {master, wakeRead, wakeWrite})
            if (fd >= 0) ::close(fd);
    }

    void wake() const {
        const char byte = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeWrite, &byte, 1);
    }

    void emit(FakeEvent::Kind kind, std::string text, std::string port = {}) const {
        if (options.onEvent) options.onEvent({kind, std::move(text), std::move(port)});
    }

    void setMode(FakeMode next) {
        {
            std::lock_guard lock(mutex);
            mode = next;
        }
        changed.notify_all();
    }

    // Erasing takes the options' pace over the image that the last set frame announced.
    milliseconds eraseTime() const {
        return milliseconds(options.erasePerMiB.count() * int64_t{announcedLength} / (1 << 20));
    }

    void openPort();
    void closePort(bool unplugged = false);
    void joinMidi();
    void dropMidi();
    void backToNormal();
    void takeMidi();
    void switchToUpdateMode();
    void reboot();
    void restartInUpdateMode();
    void finishModeChange();

    // With the mutex held. Bounded, so that a tool that stopped reading cannot stall
    // the device for ever.
    void writeToMaster(std::span<const uint8_t> bytes) {
        size_t done = 0;
        const auto deadline = Clock::now() + milliseconds(1000);
        while (master >= 0 && done < bytes.size() && Clock::now() < deadline) {
            const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                return;
            }
        }
    }

    // Stops the terminal's output: the tool's writes find no room from now on, whoever
    // opens the port later. The device opens the slave for the moment it takes.
    void suspendOutput() {
        std::lock_guard lock(mutex);
        if (path.empty()) return;
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        ::tcflow(fd, TCOOFF);
        ::close(fd);
    }

    // Canonical input with VEOF 04 and every other line character off: a read of the
    // slave then ends at each 04, which is how a tool under Wine gets its answers.
    void makeCanonical() {
        termios t{};
        if (master < 0 || ::tcgetattr(master, &t) != 0 || (t.c_lflag & ICANON) != 0) return;
        t.c_lflag |= ICANON;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
        t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        t.c_cc[VEOF] = 0x04;
        t.c_cc[VERASE] = 0;
        t.c_cc[VKILL] = 0;
        t.c_cc[VEOL] = 0;
#ifdef VEOL2
        t.c_cc[VEOL2] = 0;
#endif
        ::tcsetattr(master, TCSANOW, &t);
    }

    void serve();
    void parse();
    void handle(FakeFrame frame);
    void checkLayout(FakeFrame& frame) const;
    std::optional<uint8_t> applyToTransfer(FakeFrame& frame);
    void answer(const FakeFrame& frame, size_t index);
    void sendDue();
};

void FakeDevice::State::serve() {
    std::vector<uint8_t> buffer(4096);
    bool backOff = false;
    const auto msUntil = [](Clock::time_point at) {
        const auto left = std::chrono::ceil<milliseconds>(at - Clock::now());
        return static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
    };
    for (;;) {
        bool vanishNow;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            vanishNow = vanishRequested && !isVanished;
        }
        if (vanishNow) closePort(true);
        takeMidi();
        finishModeChange();

        int masterFd;
        {
            std::lock_guard lock(mutex);
            masterFd = master;
        }
        int timeout = -1;
        if (!scheduled.empty()) timeout = msUntil(scheduled.front().due);
        if (modeDue)
            timeout = timeout < 0 ? msUntil(*modeDue) : std::min(timeout, msUntil(*modeDue));
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {masterFd, POLLIN, 0}};
        // Outside its update mode the device leaves what comes over the line unread, as a
        // UART's receive buffer keeps it.
        const bool watchMaster = masterFd >= 0 && !backOff && mode == FakeMode::update;
        if (backOff) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
        backOff = false;
        const int ready = ::poll(fds, watchMaster ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) return;

        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            while (::read(wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (watchMaster && (fds[1].revents & POLLIN) != 0) {
            const ssize_t n = ::read(masterFd, buffer.data(), buffer.size());
            if (n > 0) {
                received.insert(received.end(), buffer.begin(), buffer.begin() + n);
                parse();
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                backOff = true;  // nobody has the slave open
            }
        } else if (watchMaster && (fds[1].revents & (POLLHUP | POLLERR)) != 0) {
            // Nobody has the slave open: the master reports that at once for as long as
            // it lasts and has no word for the next open, so look again shortly.
            backOff = true;
        }
        sendDue();
    }
}

// Cuts the byte stream into frames. Bytes that cannot begin a frame are recorded as
// one invalid entry, and the stream is searched for the next 5A 5A.
void FakeDevice::State::parse() {
    auto& rx = received;
    for (;;) {
        size_t skip = 0;
        while (skip < rx.size() &&
               !(rx[skip] == 0x5A && (skip + 1 == rx.size() || rx[skip + 1] == 0x5A)))
            ++skip;
        if (skip > 0) {
            FakeFrame stray;
            stray.at = Clock::now();
            stray.bytes.assign(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(skip));
            stray.valid = false;
            stray.problem = std::to_string(skip) + " bytes outside any frame";
            rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(skip));
            handle(std::move(stray));
            continue;
        }
        if (rx.size() < 8) return;

        const uint8_t command = rx[3];
        const uint32_t length = be32(&rx[4]);
        size_t size = 0;
        std::string broken;
        switch (static_cast<FakeCommand>(command)) {
            case FakeCommand::set:
            case FakeCommand::wipe:
            case FakeCommand::activate:
                size = controlFrameBytes;
                break;
            case FakeCommand::data:
                if (length < 8 || length > 8 + largestChunk)
                    broken = "data frame with payload length " + std::to_string(length);
                else
                    size = length + 10;
                break;
            default:
                broken = "unknown command " + hex(command, 2);
        }
        if (!broken.empty()) {
            FakeFrame header;
            header.at = Clock::now();
            header.command = command;
            header.bytes.assign(rx.begin(), rx.begin() + 8);
            header.valid = false;
            header.problem = broken;
            rx.erase(rx.begin(), rx.begin() + 8);
            handle(std::move(header));
            continue;
        }
        if (rx.size() < size) return;  // the rest is still on its way

        FakeFrame frame;
        frame.at = Clock::now();
        frame.command = command;
        frame.bytes.assign(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(size));
        rx.erase(rx.begin(), rx.begin() + static_cast<ptrdiff_t>(size));
        checkLayout(frame);
        handle(std::move(frame));
    }
}

void FakeDevice::State::checkLayout(FakeFrame& frame) const {
    const std::vector<uint8_t>& b = frame.bytes;
    std::vector<std::string> problems;
    if (b[2] != 0x01) problems.push_back("marker " + hex(b[2], 2));
    const uint32_t length = be32(&b[4]);

    const auto checkCrc = [&](size_t payload) {
        const uint16_t expected = crc16(b.data(), 8 + payload);
        const auto got = static_cast<uint16_t>(b[8 + payload] | b[9 + payload] << 8);
        if (got != expected)
            problems.push_back("CRC " + hex(got, 4) + ", expected " + hex(expected, 4) +
                               " (low byte first)");
    };
    const auto checkControl = [&](uint32_t payload) {
        if (length != payload) {
            problems.push_back("payload length " + std::to_string(length) + ", expected " +
                               std::to_string(payload));
            return;
        }
        checkCrc(payload);
        for (size_t i = 10 + payload; i < controlFrameBytes; ++i) {
            if (b[i] != 0) {
                problems.push_back("fill byte " + std::to_string(i) + " is " + hex(b[i], 2));
                break;
            }
        }
    };

    switch (static_cast<FakeCommand>(frame.command)) {
        case FakeCommand::set:
            checkControl(14);
            if (b[8] != 0x01 || b[10] != 0x01 || b[11] != 0x00)
                problems.push_back("set constants " + hex(b[8], 2) + " " + hex(b[10], 2) + " " +
                                   hex(b[11], 2) + ", expected 01 01 00");
            frame.fileId = b[9];
            frame.imageLength = be32(&b[12]);
            frame.imageCrc = be16(&b[16]);
            frame.chunkSize = be32(&b[18]);
            break;
        case FakeCommand::wipe:
        case FakeCommand::activate:
            checkControl(1);
            frame.fileId = b[8];
            break;
        case FakeCommand::data:
            frame.offset = be32(&b[8]);
            frame.dataLength = be32(&b[12]);
            if (frame.dataLength == 0) problems.push_back("empty data frame");
            if (uint64_t{frame.dataLength} + 8 != length)
                problems.push_back("payload length " + std::to_string(length) + " for a chunk of " +
                                   std::to_string(frame.dataLength));
            checkCrc(length);
            break;
    }

    for (const auto& problem : problems) {
        if (!frame.problem.empty()) frame.problem += "; ";
        frame.problem += problem;
    }
    frame.valid = problems.empty();
}

// Follows the transfer: set opens an image, data frames fill it in order, activate is
// counted. Returns the file identifier of an image this frame completed. Mutex held.
std::optional<uint8_t> FakeDevice::State::applyToTransfer(FakeFrame& frame) {
    std::string problem;
    std::optional<uint8_t> completed;
    const auto complete = [&](uint8_t fileId, const PendingImage& image) {
        images[fileId] = image.bytes;
        completed = fileId;
        const uint16_t actual = crc16(image.bytes.data(), image.bytes.size());
        if (actual != image.crc)
            problem = "image CRC " + hex(actual, 4) + ", announced " + hex(image.crc, 4);
    };

    switch (static_cast<FakeCommand>(frame.command)) {
        case FakeCommand::set: {
            PendingImage& image = pending[frame.fileId];
            image = PendingImage{frame.imageLength, frame.imageCrc, frame.chunkSize, {}, 0};
            announcedLength = frame.imageLength;
            image.bytes.reserve(frame.imageLength);
            currentFile = frame.fileId;
            if (frame.chunkSize == 0)
                problem = "chunk size 0";
            else if (frame.imageLength == 0)
                complete(frame.fileId, image);
            break;
        }
        case FakeCommand::data: {
            if (!currentFile) {
                problem = "data frame before any set frame";
                break;
            }
            frame.fileId = *currentFile;
            PendingImage& image = pending[*currentFile];
            const uint64_t end = uint64_t{frame.offset} + frame.dataLength;
            if (frame.offset != image.next)
                problem = "offset " + std::to_string(frame.offset) + ", expected " +
                          std::to_string(image.next);
            else if (end > image.length)
                problem = "chunk ends at " + std::to_string(end) +
                          ", beyond the announced length " + std::to_string(image.length);
            else if (frame.dataLength > image.chunkSize ||
                     (end < image.length && frame.dataLength != image.chunkSize))
                problem = "chunk of " + std::to_string(frame.dataLength) + " bytes, chunk size " +
                          std::to_string(image.chunkSize);
            if (!problem.empty()) break;
            image.bytes.insert(image.bytes.end(), frame.bytes.begin() + 16,
                               frame.bytes.begin() + 16 + frame.dataLength);
            image.next = static_cast<uint32_t>(end);
            if (image.next == image.length) complete(*currentFile, image);
            break;
        }
        case FakeCommand::activate:
            ++activations[frame.fileId];
            break;
        case FakeCommand::wipe:
            break;
    }
    if (!problem.empty()) {
        frame.valid = false;
        frame.problem = problem;
    }
    return completed;
}

void FakeDevice::State::handle(FakeFrame frame) {
    std::optional<uint8_t> completed;
    size_t index;
    {
        std::lock_guard lock(mutex);
        if (frame.valid) completed = applyToTransfer(frame);
        frames.push_back(frame);
        index = frames.size() - 1;
    }
    changed.notify_all();
    if (options.onFrame) options.onFrame(frame);
    if (completed && options.onImage) {
        std::vector<uint8_t> image;
        {
            std::lock_guard lock(mutex);
            image = images[*completed];
        }
        options.onImage(*completed, image);
    }
    answer(frame, index);
}

void FakeDevice::State::answer(const FakeFrame& frame, size_t index) {
    size_t size = 0;
    auto due = Clock::now();
    switch (static_cast<FakeCommand>(frame.command)) {
        case FakeCommand::set:
            size = options.setReply;
            break;
        case FakeCommand::wipe:
            if (options.vanishAtWipe) {
                closePort(true);
                return;
            }
            size = options.wipeReply;
            due += options.wipeDelay + eraseTime();
            break;
        case FakeCommand::activate:
            if (frame.valid && options.midi && frame.fileId == appFileId) {
                reboot();
                return;
            }
            if (frame.valid && options.restartAtActivation && frame.fileId == appFileId) {
                restartInUpdateMode();
                return;
            }
            size = options.activateReply;
            break;
        case FakeCommand::data: {
            const uint32_t number = dataFrames++;
            if (options.silentFromFrame && number >= *options.silentFromFrame) mute = true;
            if (options.silentAtFrame && number == *options.silentAtFrame) return;
            if (options.vanishAtFrame && number == *options.vanishAtFrame) {
                closePort(true);
                return;
            }
            // Only what the tool sends stops: this frame's answer still goes out.
            if (options.jamAtFrame && number == *options.jamAtFrame) suspendOutput();
            size = options.dataReply;
            due += options.writeLatency;
            break;
        }
    }
    if (!frame.valid || options.silent || mute || size == 0) return;

    if (options.wine) {
        std::lock_guard lock(mutex);
        makeCanonical();
    }
    const std::vector<uint8_t> bytes = answerBytes(size);
    const auto schedule = [&](Clock::time_point at, size_t from, size_t to) {
        scheduled.push_back({at,
                             {bytes.begin() + static_cast<ptrdiff_t>(from),
                              bytes.begin() + static_cast<ptrdiff_t>(to)},
                             index});
    };
    if (options.splitAt > 0 && size > options.splitAt) {
        schedule(due, 0, options.splitAt);
        schedule(due + options.splitPause, options.splitAt, size);
    } else {
        schedule(due, 0, size);
    }
    std::stable_sort(
        scheduled.begin(), scheduled.end(),
        [](const ScheduledWrite& a, const ScheduledWrite& b) { return a.due < b.due; });
    sendDue();
}

void FakeDevice::State::sendDue() {
    while (!scheduled.empty() && scheduled.front().due <= Clock::now()) {
        ScheduledWrite write = std::move(scheduled.front());
        scheduled.erase(scheduled.begin());
        if (options.wine) write.bytes.insert(write.bytes.end(), {0x04, 0x04});
        {
            std::lock_guard lock(mutex);
            writeToMaster(write.bytes);
            frames[write.frameIndex].replyBytes += write.bytes.size() - (options.wine ? 2 : 0);
        }
        changed.notify_all();
    }
}

// The port appears: a new pseudo-terminal pair, its path in the port list first, so
// that whoever sees the path can find it there.
void FakeDevice::State::openPort() {
    const int newMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (newMaster < 0) fail("posix_openpt");
    const auto failWith = [newMaster](const char* what) {
        const int error = errno;
        ::close(newMaster);
        errno = error;
        fail(what);
    };
    if (::grantpt(newMaster) != 0 || ::unlockpt(newMaster) != 0) failWith("grantpt/unlockpt");
    const char* name = ::ptsname(newMaster);
    if (name == nullptr) failWith("ptsname");
    const std::string newPath = name;

    termios t{};
    if (::tcgetattr(newMaster, &t) != 0) failWith("tcgetattr");
    ::cfmakeraw(&t);  // applies to the pair: no echo, no line editing, no translation
    if (::tcsetattr(newMaster, TCSANOW, &t) != 0) failWith("tcsetattr");

    std::string listed;
    if (!options.portFile.empty()) {
        if (const std::string problem =
                updatePortFile(options.portFile, newPath, options.portFileFields, true);
            !problem.empty())
            emit(FakeEvent::Kind::problem, problem);
        else
            listed = ", listed in " + options.portFile;
    }
    {
        std::lock_guard lock(mutex);
        master = newMaster;
        path = newPath;
    }
    changed.notify_all();
    emit(FakeEvent::Kind::portAppeared, "serial port " + newPath + " appeared" + listed, newPath);
}

// The port goes: its path leaves the port list (as it came into it before the port
// appeared), then the master is closed and a tool holding the port sees it hang up.
// `unplugged`: the device vanished, which whoever sees the hang-up can already tell.
void FakeDevice::State::closePort(bool unplugged) {
    std::string gone;
    {
        std::lock_guard lock(mutex);
        gone = path;
    }
    if (!gone.empty() && !options.portFile.empty()) {
        if (const std::string problem = updatePortFile(options.portFile, gone, {}, false);
            !problem.empty())
            emit(FakeEvent::Kind::problem, problem);
    }
    {
        std::lock_guard lock(mutex);
        if (unplugged) isVanished = true;
        if (master >= 0) {
            ::close(master);
            master = -1;
            path.clear();
        }
    }
    changed.notify_all();
    if (gone.empty()) return;  // there was no port
    received.clear();
    scheduled.clear();
    emit(FakeEvent::Kind::portGone, "serial port " + gone + " gone", gone);
}

// Only the exact update-mode message switches the device, and only in its normal mode.
// Each message is recorded once it has had its effect.
void FakeDevice::State::takeMidi() {
    if (!midiInput) return;
    for (std::vector<uint8_t>& message : midiInput->take()) {
        if (message != updateModeMessage)
            emit(FakeEvent::Kind::midiIgnored, "MIDI " + hexBytes(message) + " ignored");
        else if (mode == FakeMode::normal)
            switchToUpdateMode();
        else
            emit(FakeEvent::Kind::mode,
                 std::string("update-mode message ignored while ") + doing(mode));
        {
            std::lock_guard lock(mutex);
            midiMessages.push_back(std::move(message));
        }
        changed.notify_all();
    }
}

// The JACK client joins under its name; the port keeps its name each time.
void FakeDevice::State::joinMidi() {
    auto input = std::make_unique<FakeMidiInput>(options.midi->jackServer, options.midi->clientName,
                                                 [this] { wake(); });
    std::lock_guard lock(mutex);
    midiName = input->portName();
    midiInput = std::move(input);
}

// The whole client leaves, as a re-enumerating USB device leaves the MIDI system.
void FakeDevice::State::dropMidi() {
    std::unique_ptr<FakeMidiInput> leaving;
    {
        std::lock_guard lock(mutex);
        leaving = std::move(midiInput);
    }
    if (!leaving) return;
    leaving.reset();
    emit(FakeEvent::Kind::midiGone, "MIDI input " + midiName + " gone");
}

void FakeDevice::State::switchToUpdateMode() {
    if (options.midi->attach == FakeAttach::alwaysPresent) {
        setMode(FakeMode::update);
        emit(FakeEvent::Kind::mode, "update-mode message received: switching to update mode");
    } else {
        setMode(FakeMode::switching);
        modeDue = Clock::now() + options.midi->attachDelay;
        emit(FakeEvent::Kind::mode,
             "update-mode message received: switching to update mode, serial port in " +
                 std::to_string(options.midi->attachDelay.count()) + " ms");
    }
    if (!options.midi->keepMidi) dropMidi();
}

// After activating the app image the device restarts: a re-attaching port goes, what
// waits on an always-present line is lost, and so is the transfer under way. The images
// it received stay.
void FakeDevice::State::reboot() {
    {
        std::lock_guard lock(mutex);
        ++reboots;
        pending.clear();
        currentFile.reset();
    }
    emit(FakeEvent::Kind::mode, "app image activated: rebooting");
    if (options.midi->attach == FakeAttach::reattaching) {
        closePort();
    } else {
        std::lock_guard lock(mutex);
        if (master >= 0) ::tcflush(master, TCIFLUSH);
    }
    setMode(FakeMode::rebooting);
    received.clear();
    scheduled.clear();
    modeDue = Clock::now() + options.midi->rebootTime;
}

void FakeDevice::State::restartInUpdateMode() {
    emit(FakeEvent::Kind::mode, "app image activated: restarting");
    closePort();
    {
        std::lock_guard lock(mutex);
        pending.clear();
        currentFile.reset();
    }
    setMode(FakeMode::switching);  // the new port appears when the switch is over
    modeDue = Clock::now() + *options.restartAtActivation;
}

// Normal mode again: a MIDI input that went comes back first, so that whoever sees the
// device in normal mode can reach it.
void FakeDevice::State::backToNormal() {
    bool gone;
    {
        std::lock_guard lock(mutex);
        gone = !midiInput;
    }
    if (gone) {
        try {
            joinMidi();
            emit(FakeEvent::Kind::midiBack, "MIDI input " + midiName + " back");
        } catch (const std::runtime_error& error) {
            emit(FakeEvent::Kind::problem, std::string("no MIDI input: ") + error.what());
        }
    }
    setMode(FakeMode::normal);
}

void FakeDevice::State::finishModeChange() {
    if (!modeDue || Clock::now() < *modeDue) return;
    modeDue.reset();
    if (mode == FakeMode::switching) {
        try {
            openPort();
            setMode(FakeMode::update);
        } catch (const std::system_error& error) {
            emit(FakeEvent::Kind::problem,
                 std::string("no serial port: ") + error.what() + "; back in normal mode");
            backToNormal();
        }
    } else if (mode == FakeMode::rebooting) {
        backToNormal();
        emit(FakeEvent::Kind::mode, "back in normal mode, waiting for the update-mode message");
    }
}

FakeDevice::FakeDevice(FakeDeviceOptions options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = std::move(options);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    s.wakeRead = wake[0];
    s.wakeWrite = wake[1];

    if (s.options.midi) {
        s.mode = FakeMode::normal;
        s.joinMidi();
    }
    if (!s.options.midi || s.options.midi->attach == FakeAttach::alwaysPresent) s.openPort();
    s.server = std::thread([&s] { s.serve(); });
}

FakeDevice::~FakeDevice() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.wake();
    if (s.server.joinable()) s.server.join();  // it alone makes and drops the MIDI input
    s.midiInput.reset();
    s.closePort();  // its path leaves the port list with the device
}

std::string FakeDevice::portPath() const {
    std::lock_guard lock(state_->mutex);
    return state_->path;
}

FakeMode FakeDevice::mode() const {
    std::lock_guard lock(state_->mutex);
    return state_->mode;
}

size_t FakeDevice::reboots() const {
    std::lock_guard lock(state_->mutex);
    return state_->reboots;
}

std::string FakeDevice::midiPortName() const {
    std::lock_guard lock(state_->mutex);
    return state_->midiName;
}

bool FakeDevice::midiPortPresent() const {
    std::lock_guard lock(state_->mutex);
    return state_->midiInput != nullptr;
}

std::vector<std::vector<uint8_t>> FakeDevice::midiMessages() const {
    std::lock_guard lock(state_->mutex);
    return state_->midiMessages;
}

bool FakeDevice::waitUntil(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        std::unique_lock lock(state_->mutex);
        if (Clock::now() >= deadline) return false;
        // Every change wakes this; the short slice covers one between done() and the lock.
        state_->changed.wait_until(lock, std::min(deadline, Clock::now() + milliseconds(50)));
    }
}

std::vector<FakeFrame> FakeDevice::frames() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames;
}

size_t FakeDevice::frameCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->frames.size();
}

std::optional<std::vector<uint8_t>> FakeDevice::image(uint8_t fileId) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->images.find(fileId);
    if (found == state_->images.end()) return std::nullopt;
    return found->second;
}

size_t FakeDevice::activations(uint8_t fileId) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->activations.find(fileId);
    return found == state_->activations.end() ? 0 : found->second;
}

bool FakeDevice::waitForFrames(size_t count, std::chrono::milliseconds timeout) const {
    return waitForFrames([count](const std::vector<FakeFrame>& f) { return f.size() >= count; },
                         timeout);
}

bool FakeDevice::waitForFrames(const std::function<bool(const std::vector<FakeFrame>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return done(state_->frames); });
}

void FakeDevice::send(std::span<const uint8_t> bytes) {
    std::lock_guard lock(state_->mutex);
    state_->writeToMaster(bytes);
}

void FakeDevice::vanish() {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    s.vanishRequested = true;
    s.wake();
    s.changed.wait_for(lock, std::chrono::seconds(5), [&] { return s.isVanished; });
}

bool FakeDevice::vanished() const {
    std::lock_guard lock(state_->mutex);
    return state_->isVanished;
}

void FakeDevice::jam() {
    state_->suspendOutput();
}

termios FakeDevice::lineSettings() const {
    std::lock_guard lock(state_->mutex);
    termios t{};
    if (state_->master >= 0) ::tcgetattr(state_->master, &t);
    return t;
}
