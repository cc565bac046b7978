#include "trigger/midi_outputs.hpp"

#include <memory>

#include "common/clock.hpp"
#include "trigger/midi_api.hpp"

namespace {

// The watch's one client, on the interface the trigger uses.
std::unique_ptr<RtMidiOut> watcher;

// An output that goes between the count and its name, or a server that stopped, is what
// the watch looks for, not something to tell the user about again at every look.
void ignoreMidiError(RtMidiError::Type, const std::string&, void*) {}

}  // namespace

bool openMidiOutputWatch() {
    watcher = openMidiOutputs().lister;
    if (!watcher) return false;
    watcher->setErrorCallback(ignoreMidiError);
    return true;
}

bool listMidiOutputNames(std::vector<std::string>& names) {
    names.clear();
    if (!watcher) return false;
    unsigned int count = 0;
    try {
        count = watcher->getPortCount();
    } catch (const RtMidiError&) {
        return true;
    }
    for (unsigned int number = 0; number < count; ++number) {
        std::string name;
        try {
            name = watcher->getPortName(number);
        } catch (const RtMidiError&) {
        }
        if (!name.empty()) names.push_back(std::move(name));  // empty: gone since the count
    }
    return true;
}

// RtMidi tells nothing of outputs coming and going: the list is read again.
void awaitMidiOutputChange(std::chrono::milliseconds timeout) {
    sleepFor(timeout);
}

void closeMidiOutputWatch() {
    watcher.reset();
}
