#pragma once

#include <chrono>
#include <functional>

// The monotonic clock and sleeping, as the tool uses them. Tests put their own in
// place so that waits of many seconds run instantly.

std::chrono::nanoseconds monotonicNow();
void sleepFor(std::chrono::milliseconds duration);

struct ClockHooks {
    std::function<std::chrono::nanoseconds()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Empty hooks bring back the real clock and sleep.
void setClockHooksForTesting(ClockHooks hooks);

// Platform layer: clock_native.cpp blocks the thread, clock_web.cpp hands the page's
// event loop back while it sleeps.
std::chrono::nanoseconds platformMonotonicNow();
void platformSleepFor(std::chrono::milliseconds duration);
