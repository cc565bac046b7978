#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <RtMidi.h>

// The platform's side of the trigger and of the watch of the MIDI outputs: which RtMidi
// interface this run uses and how its output objects are made (midi_api_posix.cpp,
// midi_api_win.cpp).

// The MIDI interface of this run, chosen in RtMidi's own order as its default
// constructor would if it went on past an interface that fails to start: the first that
// starts and sees outputs, otherwise the first that starts. Once one started it is kept,
// so that the trigger and the watch speak to the same MIDI system. UNSPECIFIED when none
// starts; `failure` then says why, in the tool's words.
RtMidi::Api chooseMidiApi(std::string& failure);

// An RtMidi output object whose warnings and errors come to `error` instead of going to
// standard error as the library's text or as exceptions.
struct MidiOutput {
    explicit MidiOutput(RtMidi::Api api);
    RtMidiOut rtmidi;
    std::string error;  // RtMidi's words for the last failure since it was cleared
};

// A new output object on `api`; null when there is none to make (no output to list, or
// the interface failed to start).
std::unique_ptr<MidiOutput> makeMidiOutput(RtMidi::Api api);

// The name of our own port when an output is opened.
std::string midiOutputPortName();

// Returns once the messages sent on `api` so far have reached their destinations, so
// that closing the outputs cannot take them along.
void awaitMidiDelivery(RtMidi::Api api);

// Runs the MIDI system's calls in `calls` so that a MIDI system that stalls cannot hold
// the tool for ever: false when they were given up after `bound` (they go on alone, and
// keep what they use in what they capture).
bool runMidiCalls(std::function<void()> calls, std::chrono::milliseconds bound);
