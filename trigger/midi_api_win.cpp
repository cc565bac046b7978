#include "trigger/midi_api.hpp"
#include "trigger/midi_trigger.hpp"

// Windows has one MIDI interface (Windows Multimedia), RtMidi's default; it takes an
// empty port name.

MidiOutputs openMidiOutputs() {
    MidiOutputs outputs;
    try {
        outputs.lister = std::make_unique<RtMidiOut>();
        outputs.count = outputs.lister->getPortCount();
    } catch (const RtMidiError& error) {
        // RtMidi has also written its text to standard error.
        outputs.lister.reset();
        outputs.failure = error.getMessage();
    }
    return outputs;
}

// Windows Multimedia is always there.
std::string_view midiSystemCheck() {
    return {};
}

std::string midiOutputPortName() {
    return {};
}

// Windows Multimedia returns from a System Exclusive send only once the message went out.
void awaitMidiDelivery(RtMidi::Api) {}
