#include "trigger/midi_api.hpp"

#include <alsa/asoundlib.h>

#include <vector>

namespace {

// The ALSA library writes its own low-level diagnostics to standard error (on a machine
// without a sequencer device: which file it failed to open, at which source line)
// before RtMidi reports the failure in its own words and moves on to JACK. Those
// library-internal lines are dropped; RtMidi's warnings still reach standard error.
void dropAlsaDiagnostic(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

// RtMidi's default constructor gives up as soon as its first interface fails to start
// (ALSA throws when there is no sequencer device, as on servers and in containers), so
// the interfaces are tried here one by one in RtMidi's own order: the first one that
// starts and sees outputs wins, otherwise the first one that starts at all. That is
// what RtMidi's default constructor would pick if it went on past a failed start.
MidiOutputs openMidiOutputs() {
    snd_lib_error_set_handler(dropAlsaDiagnostic);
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
