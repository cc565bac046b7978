#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "link/port_holder.hpp"
#include "link/serial.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A modem-control request the line cannot carry out (a pseudo-terminal has no DTR or
// RTS) leaves the port usable.
bool modemControlUnsupported(int error) {
    return error == EINVAL || error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP;
}

// The read time-out as the terminal counts it, in tenths of a second (1 to 255): the
// terminal itself then gives a read its semantics in one call, which keeps the
// transfer at one read per answer. The tool's one second is exact.
cc_t readTimeoutDeciseconds(std::chrono::nanoseconds timeout) {
    const auto tenths = std::chrono::ceil<std::chrono::duration<long long, std::deci>>(timeout);
    return static_cast<cc_t>(std::clamp<long long>(tenths.count(), 1, 255));
}

// The terminals this process has open, for a signal handler that gives them back:
// plain static storage. A slot's settings are in place before its descriptor is
// published, and the terminal is given back before its descriptor is withdrawn. A run
// on every unit keeps one port open per unit, opened from the units' threads.
struct OpenLine {
    std::atomic<int> fd{-1};
    std::atomic<bool> configured{false};  // the tool has set its own line settings
    termios found{};                      // the line settings the open found
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
OpenLine openLines[64];
constexpr int takenSlot = -2;  // claimed by a thread, its descriptor not yet published

// The slot that now gives `fd` back, or null when all are taken.
OpenLine* enterOpenLine(int fd, const termios& found) {
    for (OpenLine& line : openLines) {
        int free = -1;
        if (!line.fd.compare_exchange_strong(free, takenSlot)) continue;
        line.configured.store(false);
        line.found = found;
        line.fd.store(fd);
        return &line;
    }
    return nullptr;
}

// Undoes what the tool did to the terminal: output it still queues dropped (a serial
// driver's close would wait up to its closing time, 30 s by default, for it to drain),
// the line settings as found, exclusive use off (the flag belongs to the terminal, not
// to the descriptor: while another descriptor keeps the terminal alive it would lock
// everyone else out). A pseudo-terminal queues nothing: what was written waits on the
// other side, where a flush would take it away unread. Async-signal-safe.
void giveBack(const OpenLine& line) {
    const int fd = line.fd.load();
    if (fd < 0) return;
    if (line.configured.load()) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) ::tcflush(fd, TCOFLUSH);
        ::tcsetattr(fd, TCSANOW, &line.found);
    }
    ::ioctl(fd, TIOCNXCL);
}

void closeOpenLine(OpenLine& line, int writeFd) {
    giveBack(line);
    const int fd = line.fd.exchange(-1);
    ::close(writeFd);
    ::close(fd);
}

// Two open descriptions of one terminal: reads block in the terminal's own timed read,
// writes never block, so that a line that takes no data can be given up.
class PosixSerialPort final : public SerialPort {
  public:
    // `line`: the terminal's read descriptor with the settings the open found.
    PosixSerialPort(OpenLine& line, int writeFd)
        : line_(line), readFd_(line.fd.load()), writeFd_(writeFd) {}

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    // The next program finds the line as it was: a program that keeps the port open
    // where we could not see it, and whatever opens it next.
    ~PosixSerialPort() override { closeOpenLine(line_, writeFd_); }

    void flush() override { ::tcflush(readFd_, TCIOFLUSH); }

    SerialIo write(std::span<const uint8_t> bytes) override {
        size_t done = 0;
        steady_clock::time_point giveUpAt{};  // set once the line takes nothing
        while (done < bytes.size()) {
            const ssize_t n = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                giveUpAt = {};
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {done, errno};

            // The line takes nothing now: wait for room, until nothing moved for the
            // stall limit.
            const auto now = steady_clock::now();
            if (giveUpAt == steady_clock::time_point{}) giveUpAt = now + serialWriteStallLimit;
            if (now >= giveUpAt) return {done, ETIMEDOUT, true};
            pollfd p{writeFd_, POLLOUT, 0};
            const auto left = std::chrono::ceil<milliseconds>(giveUpAt - now);
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return {done, errno};
            if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return {done, EIO};
        }
        return {done, 0};
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        for (;;) {
            // Returns the bytes already there, else the first to arrive, else 0 after
            // the time-out (VMIN 0, VTIME).
            const ssize_t n = ::read(readFd_, buffer.data(), buffer.size());
            if (n > 0) return {static_cast<size_t>(n), 0};
            if (n == 0) return {0, hungUp() ? EIO : 0};
            if (errno != EINTR) return {0, errno};
        }
    }

  private:
    // A read that brings nothing is the time-out, or a line that hung up (an adapter
    // unplugged): only the latter reports a hang-up.
    bool hungUp() const {
        pollfd p{readFd_, 0, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    }

    OpenLine& line_;
    int readFd_;
    int writeFd_;
};

bool sameFile(int a, int b) {
    struct stat first {};
    struct stat second {};
    return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Lets what the tool wrote last reach the device while the line moves (an activate
// frame, and the user closes the tool as "End" appears): the line settings given back
// would garble the rest of it. A line that stands still for a second is given up.
// Async-signal-safe.
void drainWhileMoving(const OpenLine& line) {
    const int fd = line.fd.load();
    if (fd < 0 || !line.configured.load()) return;
    constexpr long tick_ns = 10'000'000;
    constexpr long giveUp_ns = 1'000'000'000;
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return;
    for (long still_ns = 0; queued > 0 && still_ns < giveUp_ns;) {
        const int before = queued;
        const timespec tick{0, tick_ns};
        ::nanosleep(&tick, nullptr);
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return;
        still_ns = queued < before ? 0 : still_ns + tick_ns;
    }
}

}  // namespace

bool openErrorMayPass(SystemErrorCode error) {
    return error == EACCES || error == EBUSY || error == ENOENT || error == EIO;
}

void releaseOpenPorts() {
    for (const OpenLine& line : openLines) {
        drainWhileMoving(line);
        giveBack(line);
    }
}

std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error) {
    // A program that uses no lock (a terminal, a logger, a console on the line) keeps
    // the port as much: it would get our frames, and its reads our line settings. Such a
    // port is busy, as it is on Windows, and is not even opened: an open raises DTR and
    // RTS on a serial line.
    struct stat node {};
    if (::stat(settings.name.c_str(), &node) != 0) {
        error = errno;
        return nullptr;
    }
    if (findPortHolder(settings.name, node)) {
        error = EBUSY;
        return nullptr;
    }

    // Non-blocking for the open itself, so that a modem line without carrier does not
    // hold it up; reads then block again, in the terminal's timed read.
    const int fd = ::open(settings.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    int writeFd = -1;
    OpenLine* line = nullptr;
    const auto fail = [&](SystemErrorCode code) -> std::unique_ptr<SerialPort> {
        if (line != nullptr) {
            closeOpenLine(*line, writeFd);
        } else {
            if (writeFd >= 0) ::close(writeFd);
            ::close(fd);
        }
        error = code;
        return nullptr;
    };

    // Exclusive use: TIOCEXCL turns away later opens except root's; the lock is what
    // stops root as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);

    // The writing side opens the terminal once more, before it turns exclusive, for
    // a non-blocking description of its own (a flag that a dup would share).
    writeFd = ::open(settings.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (writeFd < 0) return fail(errno);
    if (!sameFile(fd, writeFd)) return fail(EBUSY);  // the name was replaced meanwhile

#ifdef TIOCGEXCL
    // Root gets past another program's exclusive use, which is not ours to end.
    int exclusive = 0;
    if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return fail(EBUSY);
#endif
    termios found{};
    if (::tcgetattr(fd, &found) != 0) return fail(errno);
    // From here on the terminal is given back however the process ends.
    line = enterOpenLine(fd, found);
    if (line == nullptr) return fail(EMFILE);
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);

    // A holder that came in while the port was being opened, before exclusive use kept
    // newcomers out.
    if (::fstat(fd, &node) != 0) return fail(errno);
    if (findPortHolder(settings.name, node)) return fail(EBUSY);

    termios tio = found;
    // Raw bytes, 8N1, no flow control. The line rate is left as it is: the tool asks
    // for 0, which here would hang up the line.
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = readTimeoutDeciseconds(settings.readTimeout);
    line->configured.store(true);  // tcsetattr may have applied part of it before failing
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno);

    int dtr = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && !modemControlUnsupported(errno)) return fail(errno);
    int rts = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &rts) != 0 && !modemControlUnsupported(errno)) return fail(errno);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);

    return std::make_unique<PosixSerialPort>(*line, writeFd);
}
