#pragma once

// What a whole run of the test bed prints, and what the simulated device saw of it: the
// expectations that the end-to-end tests share.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "tests/fakedev/fake_device.hpp"

namespace e2e {

using Lines = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Stands for any elapsed time at the end of an expected line.
inline const std::string durationLine = "<duration>";

// Bytes that look like nothing in particular, the same for every run.
Bytes sampleImage(size_t length);

// The lines the update sequence prints for one image.
Lines updateBlock(std::span<const uint8_t> image, uint8_t fileId);

Lines concat(std::initializer_list<Lines> parts);

// Compares line by line; "<duration>" at the end of an expected line matches the
// tool's duration notation (850ms, 1.5µs, 12.3456789s, 1m5.25s, ...).
void expectLines(const Lines& actual, const Lines& expected);

std::vector<FakeFrame> framesOf(const std::vector<FakeFrame>& frames, FakeCommand command);

}  // namespace e2e
