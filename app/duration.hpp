#pragma once

#include <chrono>
#include <string>

// An elapsed time in the tool's notation: 0s, 999ns, 1.5µs, 850ms, 12.3456789s,
// 1m5.25s, 1h0m3s. The largest unit below the hour that fits carries up to nine
// significant decimals, trailing zeros dropped.
std::string formatDuration(std::chrono::nanoseconds duration);
