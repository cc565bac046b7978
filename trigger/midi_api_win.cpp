#include "trigger/midi_api.hpp"

// Windows has one MIDI interface (Windows Multimedia), RtMidi's default; it takes an
// empty port name.

MidiOutputs openMidiOutputs() {
    MidiOutputs outputs;
    try {
        outputs.lister = std::make_unique<RtMidiOut>();
        outputs.count = outputs.lister->getPortCount();
    } catch (const RtMidiError&) {
        // RtMidi has already written its text to standard error.
    }
    return outputs;
}

std::string midiOutputPortName() {
    return {};
}

// Windows Multimedia returns from a System Exclusive send only once the message went out.
void awaitMidiDelivery(RtMidi::Api) {}
