#pragma once

#include <chrono>
#include <string>
#include <vector>

// The serial ports that appear after the update-mode message: the device's, once it has
// switched, and those of other units that got the message too.

// Notes the ports listed now, just before the first update-mode message. Discovery then
// tries the ports that appeared since first. A list that cannot be read notes nothing.
void notePortsBeforeTrigger();

// Forgets the noted ports: discovery tries the ports in their order again.
void forgetPortsBeforeTrigger();

// The ports noted before the message; null without a note.
const std::vector<std::string>* notedPortsBeforeTrigger();

// Sleeps `bound`, or less: returns once a port not noted before the message has been
// listed for a moment (a port that comes and goes again while it settles does not count).
// The list is read again at most every 100 ms; no port is opened. Without a note it
// sleeps `bound`.
void waitForNewPort(std::chrono::milliseconds bound);

// The ports listed now that were not noted before the message, in list order; empty
// without a note or when the list cannot be read.
std::vector<std::string> portsNewSinceTrigger();

// `listed` with the ports not in `before` first, each group in its order in `listed`.
std::vector<std::string> newPortsFirst(const std::vector<std::string>& listed,
                                       const std::vector<std::string>& before);

// How long a new port must stay listed before the wait ends, and the pace of the look.
inline constexpr std::chrono::milliseconds newPortSettleTime{200};
inline constexpr std::chrono::milliseconds portListInterval{100};
