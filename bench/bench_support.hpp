#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What the benchmarks share: a sample image, the quantiles they report, and a loop that
// stands for the least a stop-and-wait sender can do, with its port.

using Bytes = std::vector<uint8_t>;

// Bytes that look like nothing in particular, the same for every run.
Bytes sampleImage(size_t size);

// The q-quantile (0 to 1) of a non-empty set of values, interpolated.
double quantile(std::vector<double> values, double q);

// A pty opened plainly (blocking) with the tool's terminal settings, raw 8N1 without flow
// control, but for the read's VMIN and VTIME. Throws std::runtime_error.
int openLoopPort(const std::string& path, uint8_t vmin, uint8_t vtime);

// The image's data frames, built beforehand: the loop spends nothing on them.
std::vector<Bytes> buildFrames(const Bytes& image);

// The least a stop-and-wait sender can do: write each frame, then read until its 18
// answer bytes are in. `flushFirst`: flush the port before each frame, as the tool must;
// `pollFirst`: wait with poll() before each read, for a port whose reads do not wait.
// Throws std::runtime_error when the port fails or an answer does not come.
void loopTransfer(int fd, const std::vector<Bytes>& frames, bool flushFirst, bool pollFirst);
