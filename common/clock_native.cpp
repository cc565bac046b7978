/*
 * Reads time from the steady clock and sleeps by blocking the calling thread.
 */
#include <thread>

#include "common/clock.hpp"

std::chrono::nanoseconds platformMonotonicNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

void platformSleepFor(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}
