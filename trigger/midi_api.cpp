#include "trigger/midi_api.hpp"

namespace {

// Kept for the caller, who says it in the tool's words where it matters.
void keepMidiError(RtMidiError::Type, const std::string& text, void* error) {
    *static_cast<std::string*>(error) = text;
}

}  // namespace

MidiOutput::MidiOutput(RtMidi::Api api) : rtmidi(api) {
    rtmidi.setErrorCallback(keepMidiError, &error);
}
