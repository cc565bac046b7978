#include "trigger/midi_api.hpp"
#include "trigger/midi_outputs_posix.hpp"

// ALSA's sequencer: RtMidi's output object lists what the trigger lists. Its client takes
// part in nothing, so a long watch costs only the looks. An output that goes between the
// count and its name, or a sequencer that went, is what the watch looks for: RtMidi's
// words for them stay with the object.

namespace {

void* openAlsaWatch() {
    return makeMidiOutput(RtMidi::LINUX_ALSA).release();
}

void listAlsaOutputs(void* client, std::vector<std::string>& names) {
    RtMidiOut& lister = static_cast<MidiOutput*>(client)->rtmidi;
    const unsigned int count = lister.getPortCount();
    for (unsigned int number = 0; number < count; ++number) {
        std::string name = lister.getPortName(number);
        if (!name.empty()) names.push_back(std::move(name));  // empty: gone since the count
    }
}

void closeAlsaWatch(void* client) {
    delete static_cast<MidiOutput*>(client);
}

}  // namespace

const MidiOutputWatchSystem alsaOutputWatch{openAlsaWatch, listAlsaOutputs, closeAlsaWatch};
