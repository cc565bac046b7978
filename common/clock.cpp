/*
 * Sends time and sleep requests through replaceable hooks; each empty hook falls back to its
 * platform function independently.
 */
#include "common/clock.hpp"

namespace {

ClockHooks hooks;

}  // namespace

std::chrono::nanoseconds monotonicNow() {
    if (hooks.now) return hooks.now();
    return platformMonotonicNow();
}

void sleepFor(std::chrono::milliseconds duration) {
    if (hooks.sleep) return hooks.sleep(duration);
    platformSleepFor(duration);
}

void setClockHooksForTesting(ClockHooks replacement) {
    hooks = std::move(replacement);
}
