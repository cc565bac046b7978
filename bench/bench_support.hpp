#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the benchmarks share: a sample image, the quantiles they report, and the port of
// a loop that stands for the least a sender can do.

using Bytes = std::vector<uint8_t>;

// Bytes that look like nothing in particular, the same for every run.
Bytes sampleImage(size_t size);

// The q-quantile (0 to 1) of a non-empty set of values, interpolated.
double quantile(std::vector<double> values, double q);

// A pty opened plainly (blocking) with the tool's terminal settings, raw 8N1 without flow
// control, but for the read's VMIN and VTIME. Throws std::runtime_error.
int openLoopPort(const std::string& path, uint8_t vmin, uint8_t vtime);
