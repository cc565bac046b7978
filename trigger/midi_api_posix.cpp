#include "trigger/midi_api.hpp"

#include <vector>

// RtMidi's default constructor gives up as soon as its first interface fails to start
// (ALSA throws when there is no sequencer device, as on servers and in containers), so
// the interfaces are tried here one by one in RtMidi's own order: the first one that
// starts and sees outputs wins, otherwise the first one that starts at all. That is
// what RtMidi's default constructor would pick if it went on past a failed start.
MidiOutputs openMidiOutputs() {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);

    MidiOutputs firstStarted;
    for (RtMidi::Api api : apis) {
        MidiOutputs candidate;
        try {
            candidate.lister = std::make_unique<RtMidiOut>(api);
        } catch (const RtMidiError&) {
            continue;  // RtMidi has already written its text to standard error.
        }
        try {
            candidate.count = candidate.lister->getPortCount();
        } catch (const RtMidiError&) {
            candidate.count = 0;
        }
        if (candidate.count > 0) {
            return candidate;
        }
        if (!firstStarted.lister) {
            firstStarted = std::move(candidate);
        }
    }
    return firstStarted;
}

// JACK refuses to register a port with an empty name; this is RtMidi's own default.
std::string midiOutputPortName() {
    return "RtMidi Output";
}
