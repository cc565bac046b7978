#pragma once

#include <memory>
#include <string>

#include <RtMidi.h>

// The platform's side of the trigger: which RtMidi interface to use and how its output
// ports are opened (midi_api_posix.cpp, midi_api_win.cpp).

// An output object made only to list the MIDI outputs, with the number of outputs it
// sees. `lister` is empty when no MIDI interface could be started at all; `failure` then
// says why, in the MIDI system's words.
struct MidiOutputs {
    std::unique_ptr<RtMidiOut> lister;
    unsigned int count = 0;
    std::string failure;  // no lister: what the MIDI system said
};

MidiOutputs openMidiOutputs();

// The name of our own port when an output is opened.
std::string midiOutputPortName();

// Returns once the messages sent on `api` so far have reached their destinations, so
// that closing the outputs cannot take them along.
void awaitMidiDelivery(RtMidi::Api api);
