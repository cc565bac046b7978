#pragma once

#include <chrono>
#include <string>
#include <vector>

// Watching the computer's MIDI outputs come and go: a device that switches to its update
// mode re-enumerates, so its output leaves the list, and comes back after its restart.
// One MIDI client serves every listing from openMidiOutputWatch() to
// closeMidiOutputWatch(): a client made per listing would cost far more over a long
// watch, and each failed start of a MIDI interface has RtMidi write its text again.

// Opens the client; false when no MIDI system could be started (nothing to watch).
bool openMidiOutputWatch();

// The names of the outputs listed now, as the system gives them; false when the watch
// is not open.
bool listMidiOutputNames(std::vector<std::string>& names);

// Returns after `timeout`, or earlier where the system says that an output came or went.
void awaitMidiOutputChange(std::chrono::milliseconds timeout);

// Closes the client; the tool is idle again.
void closeMidiOutputWatch();
