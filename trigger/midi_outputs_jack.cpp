#include <jack/jack.h>

#include "trigger/midi_outputs_posix.hpp"

// JACK: a client of our own that is never activated. RtMidi's JACK object would take
// part in every process cycle, and a tool closed in the middle of the watch would leave
// the server waiting for it. It lists what RtMidi lists, the MIDI inputs of the clients,
// by their full names.

namespace {

void* openJackWatch() {
    return jack_client_open("otaflash", JackNoStartServer, nullptr);
}

void listJackOutputs(void* client, std::vector<std::string>& names) {
    const char** ports = jack_get_ports(static_cast<jack_client_t*>(client), nullptr,
                                        JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    if (ports == nullptr) return;
    for (const char** port = ports; *port != nullptr; ++port) names.emplace_back(*port);
    jack_free(ports);
}

void closeJackWatch(void* client) {
    jack_client_close(static_cast<jack_client_t*>(client));
}

}  // namespace

const MidiOutputWatchSystem jackOutputWatch{openJackWatch, listJackOutputs, closeJackWatch};
