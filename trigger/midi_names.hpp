#pragma once

#include <string>
#include <string_view>

// A MIDI output's name as a person sees it, so that a device that re-enumerates is
// recognised under its new listing: without ALSA's trailing client and port numbers
// ("Synth:Synth MIDI 1 24:0" is "Synth:Synth MIDI 1"; the client number changes when the
// device comes back) and without the number Windows puts in front of identical devices
// ("2- Synth" is "Synth").
std::string plainMidiName(std::string_view name);
