#include <emscripten.h>

#include "common/clock.hpp"

// The page's one thread must not block: a sleep suspends the run into a timer (asyncify)
// and the page goes on meanwhile.

std::chrono::nanoseconds platformMonotonicNow() {
    // performance.now(): monotonic, in milliseconds with a fraction.
    return std::chrono::nanoseconds(static_cast<int64_t>(emscripten_get_now() * 1e6));
}

void platformSleepFor(std::chrono::milliseconds duration) {
    emscripten_sleep(static_cast<unsigned>(duration.count()));
}
