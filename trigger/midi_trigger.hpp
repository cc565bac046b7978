#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The System Exclusive message that switches the device to its update mode:
// F0, the ASCII text "otaUpdateApp", F7.
inline constexpr std::array<uint8_t, 14> updateModeMessage = {0xF0, 'o', 't', 'a', 'U', 'p', 'd',
                                                              'a',  't', 'e', 'A', 'p', 'p', 0xF7};

// Sends the update-mode message to every MIDI output of the computer. Never fails:
// an output that could not be opened or did not take the message is named once a run on
// standard error, and whether the device switched is learnt from discovery. What it
// achieved goes to midiTrigger. A MIDI system that does not answer is given up after
// midiTriggerBound.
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
    std::string systemWords;                // failed: why, in the tool's words
    unsigned int outputs = 0;               // noneReached: how many outputs the system listed
    std::vector<std::string> outputsNamed;  // outputs said on standard error to have failed
};

inline constexpr std::chrono::milliseconds midiTriggerBound{5000};

extern MidiTriggerRecord midiTrigger;

// Where to look when no MIDI system could be started, as a sentence that follows the
// advice (empty where the system always has one).
std::string_view midiSystemCheck();

// The MIDI system is chosen once a process, at the first trigger or watch. The next one
// chooses again (tests that start and stop MIDI systems).
void forgetMidiApiChoice();
