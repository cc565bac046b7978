#pragma once

#include <chrono>
#include <thread>

#include "common/clock.hpp"

// Runs the tool's clock `factor` times faster than real time while it lives. Reads on a
// real port still take their real time, so a silence limit of minutes passes in
// seconds, and a device that answers after a real delay seems `factor` times slower.
class TimeLapse {
  public:
    explicit TimeLapse(int factor) {
        using std::chrono::steady_clock;
        const auto origin = steady_clock::now();
        setClockHooksForTesting({[origin, factor] {
                                     return origin.time_since_epoch() +
                                            (steady_clock::now() - origin) * factor;
                                 },
                                 [factor](std::chrono::milliseconds duration) {
                                     std::this_thread::sleep_for(duration / factor);
                                 }});
    }
    ~TimeLapse() { setClockHooksForTesting({}); }

    TimeLapse(const TimeLapse&) = delete;
    TimeLapse& operator=(const TimeLapse&) = delete;
};
