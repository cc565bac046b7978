#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/frame.hpp"

// The tool's side of the line in tests of the simulated device, kept plain.

// A descriptor on the slave.
class RawPort {
  public:
    explicit RawPort(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {}
    ~RawPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    void write(const std::vector<uint8_t>& bytes) const {
        ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // One read: what has come within `timeout`; empty when nothing did or the line hung up.
    std::vector<uint8_t> read(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
        std::vector<uint8_t> buffer(4096);
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

    // Reads until `size` bytes have come or `timeout` has passed.
    std::vector<uint8_t> readAll(size_t size, std::chrono::milliseconds timeout) const {
        std::vector<uint8_t> all;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (all.size() < size && std::chrono::steady_clock::now() < deadline) {
            const std::vector<uint8_t> part = read(std::chrono::milliseconds(50));
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

  private:
    int fd_;
};

template <size_t N>
std::vector<uint8_t> asBytes(const std::array<uint8_t, N>& frame) {
    return {frame.begin(), frame.end()};
}

inline std::vector<uint8_t> dataFrame(uint32_t offset, std::span<const uint8_t> chunk) {
    std::vector<uint8_t> frame;
    buildDataFrame(offset, chunk, frame);
    return frame;
}

inline std::vector<uint8_t> testImage(size_t size) {
    std::vector<uint8_t> image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return image;
}
