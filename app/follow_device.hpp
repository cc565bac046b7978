#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "discovery/new_ports.hpp"

// Following the device through its update, on standard error: other units that switched
// too, and whether the device came back as a MIDI instrument after the activation.
// A device that switches to its update mode re-enumerates: its MIDI output leaves the
// computer's list and comes back, under the same name, once it has restarted.

// Just before the first update-mode message: the MIDI outputs, and the serial ports
// the run noted then.
void noteBeforeTrigger(const PortsBeforeTrigger& ports);
// When discovery starts: which MIDI outputs have left since the message.
void noteMidiOutputsAtDiscovery();
// The page's next unit, which switched with an earlier run's message: its return is
// watched for among the outputs that left then.
void noteUnitSwitchedEarlier();
// How many MIDI outputs left with the last update-mode message, each name counted as
// often as it left: as many units switched (zero when it could not be seen). Kept from
// run to run.
size_t midiOutputsLeftAtLastMessage();
// Discovery found the device on the current port, which is about to be updated.
void noteDeviceToUpdate();
// The last image was activated: the device restarts now.
void noteActivation();

// After "End": names the other units that switched, then watches for the device's
// return (up to deviceReturnLimit) when its MIDI output left.
void followDeviceAfterEnd();

// A run on every unit. While the units switch and are updated: one more look at the
// MIDI outputs, each name counted as few times as it was ever listed.
void noteMidiOutputsMeanwhile();
// After "End": watches up to deviceReturnLimit for `activated` units to come back.
// Gives how many did, or none when no return can be seen (no output left).
std::optional<size_t> watchForUnitsBack(size_t activated);

// Forgets what was noted, for the next run of the page.
void forgetDeviceTrail();

inline constexpr std::chrono::seconds deviceReturnLimit{30};
inline constexpr std::chrono::milliseconds midiOutputInterval{250};

// The pure decisions, on names as plainMidiName gives them.
// The outputs listed before the message and not at discovery, once each time they left.
std::vector<std::string> midiOutputsThatLeft(const std::vector<std::string>& before,
                                             const std::vector<std::string>& atDiscovery);
// The first of `left` that is listed `now` more often than in `baseline`: it came back.
std::optional<std::string> midiOutputBack(const std::vector<std::string>& left,
                                          const std::vector<std::string>& baseline,
                                          const std::vector<std::string>& now);
// The baseline that the return is counted from: each name of `left` as few times as it
// was listed at any look since discovery. Another unit of the same name that leaves
// after discovery began would otherwise hide the device's return.
std::vector<std::string> lowerBaseline(const std::vector<std::string>& left,
                                       const std::vector<std::string>& baseline,
                                       const std::vector<std::string>& now);

// How many of the outputs that `left` are listed `now` more often than in `baseline`.
size_t midiOutputsBack(const std::vector<std::string>& left,
                       const std::vector<std::string>& baseline,
                       const std::vector<std::string>& now);

// The lines on standard error.
std::string deviceBackLine(const std::string& name, std::chrono::nanoseconds sinceActivation);
std::vector<std::string> deviceNotBackLines();
// A port with the serial number of its USB device where it is known: "/dev/ttyACM1
// (serial F412FA000001)".
struct NamedPort {
    std::string port;
    std::string serial;
};
std::string describePort(const NamedPort& port);
std::string moreDevicesLine(const std::vector<NamedPort>& ports);
// Of the ports new since the message and listed at the activation, those still listed
// now, other than the one updated: a port that appears after the activation is the
// updated unit coming back under a new name, never another unit.
std::vector<std::string> otherUnitPorts(const std::vector<std::string>& newAtActivation,
                                        const std::vector<std::string>& newNow,
                                        const std::string& updatedPort);
