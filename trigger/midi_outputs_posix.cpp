#include "trigger/midi_outputs_posix.hpp"

#include <memory>
#include <mutex>

#include "trigger/midi_api.hpp"
#include "trigger/midi_outputs.hpp"

namespace {

// The watch's one client, on the MIDI system the trigger uses.
const MidiOutputWatchSystem* watchSystem = nullptr;
void* watchClient = nullptr;

// A MIDI system that stalls (a JACK server stopped in a debugger, or by SIGSTOP) answers
// no open and no close: the tool goes on without the watch, which then says nothing.
constexpr std::chrono::milliseconds watchCallBound{2000};

const MidiOutputWatchSystem* systemFor(RtMidi::Api api) {
    switch (api) {
        case RtMidi::LINUX_ALSA:
            return &alsaOutputWatch;
        case RtMidi::UNIX_JACK:
            return &jackOutputWatch;
        default:
            return nullptr;
    }
}

}  // namespace

bool openMidiOutputWatch() {
    // Filled apart; a client that comes after the bound passed is closed there.
    struct Opening {
        std::mutex mutex;
        bool givenUp = false;
        const MidiOutputWatchSystem* system = nullptr;
        void* client = nullptr;
    };
    const auto opening = std::make_shared<Opening>();
    runMidiCalls(
        [opening] {
            std::string failure;
            const MidiOutputWatchSystem* system = systemFor(chooseMidiApi(failure));
            void* client = system ? system->open() : nullptr;
            std::lock_guard lock(opening->mutex);
            if (opening->givenUp) {
                if (client != nullptr) system->close(client);
                return;
            }
            opening->system = system;
            opening->client = client;
        },
        watchCallBound);
    std::lock_guard lock(opening->mutex);
    opening->givenUp = true;
    watchSystem = opening->system;
    watchClient = opening->client;
    return watchClient != nullptr;
}

bool listMidiOutputNames(std::vector<std::string>& names) {
    names.clear();
    if (watchClient == nullptr) return false;
    watchSystem->list(watchClient, names);
    return true;
}

void closeMidiOutputWatch() {
    if (watchClient == nullptr) return;
    runMidiCalls([system = watchSystem, client = watchClient] { system->close(client); },
                 watchCallBound);
    watchClient = nullptr;
    watchSystem = nullptr;
}
