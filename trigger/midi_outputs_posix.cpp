#include <jack/jack.h>
#include <signal.h>

#include <memory>

#include "common/clock.hpp"
#include "trigger/midi_api.hpp"
#include "trigger/midi_outputs.hpp"

namespace {

// The watch's one client, on the interface the trigger uses. With JACK a client of our
// own that is never activated: RtMidi's JACK object takes part in every process cycle,
// and a tool closed in the middle of the watch would leave the server waiting for it.
// It lists what RtMidi lists, the MIDI inputs of the clients, by their full names.
// ALSA's sequencer client takes part in nothing: RtMidi's object serves there.
std::unique_ptr<RtMidiOut> watcher;
jack_client_t* jackWatcher = nullptr;

// An output that goes between the count and its name, or a server that stopped, is what
// the watch looks for, not something to tell the user about again at every look.
void ignoreMidiError(RtMidiError::Type, const std::string&, void*) {}

// A JACK client's open and close update JACK's metadata database, which every JACK
// program of the user shares: a tool ended in the middle (Ctrl-C, a closed terminal, a
// kill) would leave it locked, and every JACK program after it would hang. The ways of
// ending the tool wait until the call is over. The watch makes these calls after "End",
// when people close the tool.
sigset_t holdEndingSignals() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int number : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&ending, number);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    return before;
}

void releaseEndingSignals(const sigset_t& before) {
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

bool openWatch() {
    watcher = openMidiOutputs().lister;
    if (!watcher) return false;
    if (watcher->getCurrentApi() == RtMidi::UNIX_JACK) {
        watcher.reset();
        jackWatcher = jack_client_open("otaflash", JackNoStartServer, nullptr);
        return jackWatcher != nullptr;
    }
    watcher->setErrorCallback(ignoreMidiError);
    return true;
}

}  // namespace

bool openMidiOutputWatch() {
    const sigset_t before = holdEndingSignals();
    const bool opened = openWatch();
    releaseEndingSignals(before);
    return opened;
}

bool listMidiOutputNames(std::vector<std::string>& names) {
    names.clear();
    if (jackWatcher != nullptr) {
        const char** ports =
            jack_get_ports(jackWatcher, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
        if (ports == nullptr) return true;
        for (const char** port = ports; *port != nullptr; ++port) names.emplace_back(*port);
        jack_free(ports);
        return true;
    }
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

// Neither interface is asked to tell of outputs coming and going: the list is read again.
void awaitMidiOutputChange(std::chrono::milliseconds timeout) {
    sleepFor(timeout);
}

void closeMidiOutputWatch() {
    const sigset_t before = holdEndingSignals();
    if (jackWatcher != nullptr) jack_client_close(jackWatcher);
    jackWatcher = nullptr;
    watcher.reset();
    releaseEndingSignals(before);
}
