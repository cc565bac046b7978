#pragma once

#include <string>
#include <string_view>

// A MIDI output's name as a person sees it, so that a device that re-enumerates is
// recognised under its new listing. The ALSA client number changes when the device comes
// back, so it goes, in each form the MIDI systems write it:
// - RtMidi's ALSA listing, trailing client and port numbers: "Synth:Synth MIDI 1 24:0" is
//   "Synth:Synth MIDI 1";
// - a2jmidid's JACK ports, the client number in brackets after the client's name, and in
//   newer versions the port number in brackets before the port's name:
//   "a2j:Synth [24] (playback): [0] Synth MIDI 1" is "a2j:Synth (playback): Synth MIDI 1".
// PipeWire's JACK bridge names carry no client number ("Midi-Bridge:Synth:(playback_0)
// Synth MIDI 1": the 0 is the device's own port number) and stay as they are. Windows puts
// a number in front of identical devices: "2- Synth" is "Synth".
std::string plainMidiName(std::string_view name);
