#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// The System Exclusive message that switches the device to its update mode:
// F0, the ASCII text "otaUpdateApp", F7.
inline constexpr std::array<uint8_t, 14> updateModeMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                                                              'a',  't', 'e', 'A', 'p', 'p', 0xF7};

// Sends the update-mode message to every MIDI output of the computer. Never fails:
// whatever goes wrong is left to RtMidi's own text on standard error, and whether
// the device switched is learnt from discovery. What it achieved goes to midiTrigger.
void otaEnable();

// What the triggers of this run achieved, for what a run that finds no device says.
// Once a message reached an output, the run's record stays so.
enum class MidiTriggerOutcome {
    notTried,     // no trigger yet
    reached,      // at least one output took the message
    noneReached,  // MIDI runs, but there was no output, or every output failed
    failed,       // no MIDI system could be started
};

struct MidiTriggerRecord {
    MidiTriggerOutcome outcome = MidiTriggerOutcome::notTried;
    std::string systemWords;   // failed: what the MIDI system said
    unsigned int outputs = 0;  // noneReached: how many outputs the system listed
};

extern MidiTriggerRecord midiTrigger;

// Where to look when no MIDI system could be started, as a sentence that follows the
// advice (empty where the system always has one).
std::string_view midiSystemCheck();
