#pragma once

#include <string>
#include <vector>

// The watch of the MIDI outputs on one MIDI system (midi_outputs_alsa.cpp,
// midi_outputs_jack.cpp); midi_outputs_posix.cpp picks the one the trigger uses. A
// client is whatever the system's listing needs, owned by the watch from open to close.
struct MidiOutputWatchSystem {
    void* (*open)();  // null when the system could not be reached
    void (*list)(void* client, std::vector<std::string>& names);
    void (*close)(void* client);
};

extern const MidiOutputWatchSystem alsaOutputWatch;
extern const MidiOutputWatchSystem jackOutputWatch;
