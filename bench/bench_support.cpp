#include "bench/bench_support.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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
    tio.c_cc[VMIN] = vmin;
    tio.c_cc[VTIME] = vtime;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) throw std::runtime_error("tcsetattr " + path);
    return fd;
}
