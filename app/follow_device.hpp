#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Following the device through its update, on standard error: other units that switched
// too, and whether the device came back as a MIDI instrument after the activation.
// A device that switches to its update mode re-enumerates: its MIDI output leaves the
// computer's list and comes back, under the same name, once it has restarted.

// Just before the first update-mode message: the serial ports and the MIDI outputs.
void noteBeforeTrigger();
// When discovery starts: which MIDI outputs have left since the message.
void noteMidiOutputsAtDiscovery();
// Discovery found the device on the current port, which is about to be updated.
void noteDeviceToUpdate();
// The last image was activated: the device restarts now.
void noteActivation();

// After "End": names the other units that switched, then watches for the device's
// return (up to deviceReturnLimit) when its MIDI output left.
void followDeviceAfterEnd();

// Forgets what was noted, for the next run of the page.
void forgetDeviceTrail();

inline constexpr std::chrono::seconds deviceReturnLimit{30};
inline constexpr std::chrono::milliseconds midiOutputInterval{250};

// The pure decisions, on names as plainMidiName gives them.
// The outputs listed before the message and not at discovery, once each time they left.
std::vector<std::string> midiOutputsThatLeft(const std::vector<std::string>& before,
                                             const std::vector<std::string>& atDiscovery);
// The first of `left` that is listed `now` more often than at discovery: it came back.
std::optional<std::string> midiOutputBack(const std::vector<std::string>& left,
                                          const std::vector<std::string>& atDiscovery,
                                          const std::vector<std::string>& now);

// The lines on standard error.
std::string deviceBackLine(const std::string& name, std::chrono::nanoseconds sinceActivation);
std::vector<std::string> deviceNotBackLines();
std::string moreDevicesLine(const std::vector<std::string>& ports);
