#include <cstdlib>

#include "trigger/midi_outputs.hpp"
#include "web/glue.hpp"

// Web MIDI's live list of outputs, through the access the trigger uses; the browser says
// when an output comes or goes (statechange).

bool openMidiOutputWatch() {
    return webMidiListOutputs() >= 0;
}

bool listMidiOutputNames(std::vector<std::string>& names) {
    names.clear();
    const int count = webMidiListOutputs();
    if (count < 0) return false;
    for (int index = 0; index < count; ++index) {
        char* name = webMidiOutputName(index);
        names.emplace_back(name);
        std::free(name);
    }
    return true;
}

void awaitMidiOutputChange(std::chrono::milliseconds timeout) {
    webMidiAwaitChange(static_cast<int>(timeout.count()));
}

void closeMidiOutputWatch() {}
