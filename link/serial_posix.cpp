#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "link/serial.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A modem-control request the line cannot carry out (a pseudo-terminal has no DTR or
// RTS) leaves the port usable.
bool modemControlUnsupported(int error) {
    return error == EINVAL || error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP;
}

// The read time-out in whole milliseconds: truncated, at least 1.
int readTimeoutMs(std::chrono::nanoseconds timeout) {
    const auto ms = std::chrono::duration_cast<milliseconds>(timeout).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

class PosixSerialPort final : public SerialPort {
  public:
    PosixSerialPort(int fd, int timeoutMs) : fd_(fd), timeoutMs_(timeoutMs) {}

    PosixSerialPort(const PosixSerialPort&) = delete;
    PosixSerialPort& operator=(const PosixSerialPort&) = delete;

    ~PosixSerialPort() override {
        // The exclusive flag belongs to the terminal, not to this descriptor: while
        // another descriptor keeps the terminal alive it would lock everyone else out.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
    }

    void flush() override { ::tcflush(fd_, TCIOFLUSH); }

    SerialIo write(std::span<const uint8_t> bytes) override {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return {done, errno};
                if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return {done, EIO};
                continue;
            }
            return {done, n < 0 ? errno : EIO};
        }
        return {done, 0};
    }

    SerialIo read(std::span<uint8_t> buffer) override {
        if (buffer.empty()) return {};
        const auto deadline = steady_clock::now() + milliseconds(timeoutMs_);
        for (;;) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return {0, errno};
            }
            if (ready == 0) return {};  // quiet for the whole time-out: no bytes, no error
            if ((p.revents & POLLIN) != 0) {
                const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
                if (n > 0) return {static_cast<size_t>(n), 0};
                if (n < 0 && errno == EINTR) continue;
                // End of file on a terminal means the line hung up.
                return {0, n < 0 ? errno : EIO};
            }
            return {0, (p.revents & POLLNVAL) != 0 ? EBADF : EIO};  // hung up or failed
        }
    }

  private:
    int fd_;
    int timeoutMs_;
};

}  // namespace

std::unique_ptr<SerialPort> openSerialPort(const SerialSettings& settings, SystemErrorCode& error) {
    // Non-blocking only for the open itself, so that a modem line without carrier does
    // not hold it up; the waits of reads and writes are done with poll.
    const int fd = ::open(settings.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    bool exclusive = false;
    const auto fail = [&](SystemErrorCode code) -> std::unique_ptr<SerialPort> {
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        error = code;
        return nullptr;
    };

    // Exclusive use: TIOCEXCL turns away later opens except root's; the lock is what
    // stops root as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno);
    exclusive = true;

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return fail(errno);
    // Raw bytes, 8N1, no flow control. The line rate is left as it is: the tool asks
    // for 0, which here would hang up the line.
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
#ifdef CRTSCTS
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
#endif
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(errno);

    int dtr = TIOCM_DTR;
    if (::ioctl(fd, TIOCMBIS, &dtr) != 0 && !modemControlUnsupported(errno)) return fail(errno);
    int rts = TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIC, &rts) != 0 && !modemControlUnsupported(errno)) return fail(errno);

    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);

    return std::make_unique<PosixSerialPort>(fd, readTimeoutMs(settings.readTimeout));
}
