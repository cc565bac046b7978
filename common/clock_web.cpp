#include <cmath>

#include "common/clock.hpp"
#include "web/glue.hpp"

// The page's one thread must not block: a sleep suspends the run into a timer (asyncify)
// and the page goes on meanwhile.

std::chrono::nanoseconds platformMonotonicNow() {
    // performance.now() (web/glue.js): monotonic, in milliseconds with a fraction that
    // the browser coarsens (to 100 µs, say). Rounded, so that 31.8 ms is not 31.799999 ms.
    return std::chrono::nanoseconds(std::llround(webNow() * 1e6));
}

void platformSleepFor(std::chrono::milliseconds duration) {
    webSleep(static_cast<int>(duration.count()));
}
