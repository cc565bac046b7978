#pragma once

#include <chrono>
#include <string>
#include <vector>

// The serial ports that appear after the update-mode message: the device's, once it has
// switched, and those of other units that got the message too.

// The ports listed just before the first update-mode message. Without a list (it could
// not be read; discovery reports that in its own words, or no message was sent) every
// port is as new as any other.
struct PortsBeforeTrigger {
    bool noted = false;
    std::vector<std::string> ports;
};

// Reads the list now, just before the first update-mode message.
PortsBeforeTrigger notePortsBeforeTrigger();

// Sleeps `bound`, or less: returns once a port not noted before the message has been
// listed for a moment (a port that comes and goes again while it settles does not count).
// The list is read again at most every 100 ms; no port is opened. Without a note it
// sleeps `bound`. Gives the time (monotonicNow) at which the whole wait would have
// ended: an early end must never give the device less time than that.
std::chrono::nanoseconds waitForNewPort(const PortsBeforeTrigger& before,
                                        std::chrono::milliseconds bound);

// The ports listed now that were not noted before the message, in list order; empty
// without a note or when the list cannot be read.
std::vector<std::string> portsNewSinceTrigger(const PortsBeforeTrigger& before);

// The ports of `listed` not in `before`, in their order in `listed`.
std::vector<std::string> portsNotIn(const std::vector<std::string>& listed,
                                    const std::vector<std::string>& before);

// `listed` with the ports not in `before` first, each group in its order in `listed`.
std::vector<std::string> newPortsFirst(const std::vector<std::string>& listed,
                                       const std::vector<std::string>& before);

// How long a new port must stay listed before the wait ends, and the pace of the look.
inline constexpr std::chrono::milliseconds newPortSettleTime{200};
inline constexpr std::chrono::milliseconds portListInterval{100};
