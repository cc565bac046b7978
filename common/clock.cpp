#include "common/clock.hpp"

#include <thread>

namespace {

ClockHooks hooks;

}  // namespace

std::chrono::nanoseconds monotonicNow() {
    if (hooks.now) return hooks.now();
    return std::chrono::steady_clock::now().time_since_epoch();
}

void sleepFor(std::chrono::milliseconds duration) {
    if (hooks.sleep) return hooks.sleep(duration);
    std::this_thread::sleep_for(duration);
}

void setClockHooksForTesting(ClockHooks replacement) {
    hooks = std::move(replacement);
}
