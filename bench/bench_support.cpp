/*
 * Supplies deterministic input data, interpolated statistics and a bare stop-and-wait sender for
 * the benchmarks. Frames are built up front, so the timed loop only writes, waits and counts
 * bytes. The descriptor opened here belongs to the caller, who must close it.
 */
#include "bench/bench_support.hpp"

#include "link/frame.hpp"
#include "link/image.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <stdexcept>

Bytes sampleImage(size_t size) {
    Bytes image(size);
    uint32_t seed = 12345;
    for (auto& byte : image)
        byte = static_cast<uint8_t>((seed = seed * 1664525 + 1013904223) >> 24);
    return image;
}

double quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<size_t>(at);
    // Clamped for q = 1. With four values, q = 0.25 gives position 0.75: three quarters of the way
    // from the first to the second.
    const size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

int openLoopPort(const std::string& path, uint8_t vmin, uint8_t vtime) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + path);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // Set after cfmakeraw, which may write its own values. With VMIN 0, a read that times out
    // returns 0, which loopTransfer treats as no answer.
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = vtime;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr " + path);
    return fd;
}

std::vector<Bytes> buildFrames(const Bytes& image) {
    std::vector<Bytes> frames;
    for (uint32_t offset = 0; offset < image.size(); offset += frameLength) {
        frames.emplace_back();
        // subspan needs frameLength bytes left, so the image size must be a multiple of it.
        buildDataFrame(offset, std::span(image).subspan(offset, frameLength), frames.back());
    }
    return frames;
}

void loopTransfer(int fd, const std::vector<Bytes>& frames, bool flushFirst, bool pollFirst) {
    uint8_t reply[20];
    for (const Bytes& frame : frames) {
        if (flushFirst) ::tcflush(fd, TCIOFLUSH);
        for (size_t done = 0; done < frame.size();) {
            const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (errno != EINTR)
                throw std::runtime_error("loop: write");
        }
        // Answers are only counted, never checked; each read overwrites the last.
        for (size_t count = 0; count < 18;) {
            pollfd p{fd, POLLIN, 0};
            if (pollFirst && ::poll(&p, 1, 1000) <= 0) throw std::runtime_error("loop: no answer");
            const ssize_t n = ::read(fd, reply, sizeof reply);
            if (n == 0) throw std::runtime_error("loop: no answer");
            if (n > 0) count += static_cast<size_t>(n);
        }
    }
}
