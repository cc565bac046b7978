#include "trigger/midi_api.hpp"
#include "trigger/midi_trigger.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The ALSA library writes its own low-level diagnostics to standard error (on a machine
// without a sequencer device: which file it failed to open, at which source line)
// before RtMidi reports the failure in its own words and moves on to JACK. Those
// library-internal lines are dropped; RtMidi's warnings still reach standard error.
void dropAlsaDiagnostic(const char*, int, const char*, int, const char*, ...) {}

// Likewise the JACK library's, when no JACK server runs ("Cannot connect to server
// socket", and more, for each try); RtMidi's own note that JACK is not running stays.
void dropJackDiagnostic(const char*) {}

// Counts the server's process cycles on its process thread and posts `done` once enough
// have run for the messages sent before to have arrived.
constexpr unsigned deliveryCycles = 3;

struct CycleCounter {
    unsigned cycles = 0;
    sem_t done;
};

int countCycle(jack_nframes_t, void* arg) {
    auto* counter = static_cast<CycleCounter*>(arg);
    if (++counter->cycles == deliveryCycles) sem_post(&counter->done);
    return 0;
}

bool jackServerRuns() {
    jack_client_t* client = jack_client_open("otaflash", JackNoStartServer, nullptr);
    if (client == nullptr) {
        return false;
    }
    jack_client_close(client);
    return true;
}

}  // namespace

// RtMidi's default constructor gives up as soon as its first interface fails to start
// (ALSA throws when there is no sequencer device, as on servers and in containers), so
// the interfaces are tried here one by one in RtMidi's own order: the first one that
// starts and sees outputs wins, otherwise the first one that starts at all. That is
// what RtMidi's default constructor would pick if it went on past a failed start.
MidiOutputs openMidiOutputs() {
    snd_lib_error_set_handler(dropAlsaDiagnostic);
    jack_set_error_function(dropJackDiagnostic);
    jack_set_info_function(dropJackDiagnostic);
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);

    MidiOutputs firstStarted;
    std::string failures;
    const auto noteFailure = [&](const std::string& words) {
        failures += (failures.empty() ? "" : "; ") + words;
    };
    for (RtMidi::Api api : apis) {
        MidiOutputs candidate;
        try {
            candidate.lister = std::make_unique<RtMidiOut>(api);
        } catch (const RtMidiError& error) {
            noteFailure(error.getMessage());  // RtMidi has also written it to standard error
            continue;
        }
        try {
            candidate.count = candidate.lister->getPortCount();
        } catch (const RtMidiError&) {
            candidate.count = 0;
        }
        if (candidate.count > 0) {
            return candidate;
        }
        // RtMidi's JACK output starts without a server too (it only warns), and then sees
        // no output: that is no MIDI system at all.
        if (api == RtMidi::UNIX_JACK && !jackServerRuns()) {
            noteFailure("no JACK server is running");
            continue;
        }
        if (!firstStarted.lister) {
            firstStarted = std::move(candidate);
        }
    }
    if (!firstStarted.lister) {
        firstStarted.failure = failures;
    }
    return firstStarted;
}

std::string_view midiSystemCheck() {
    return " Check that a MIDI system runs: the ALSA sequencer (/dev/snd/seq) or a JACK server.";
}

// JACK refuses to register a port with an empty name; this is RtMidi's own default.
std::string midiOutputPortName() {
    return "RtMidi Output";
}

// RtMidi's JACK output hands a message to the server's next process cycle and returns at
// once. Closed right after, the output is unregistered while that cycle is still carrying
// the message to its destination, which then never gets it (a destination that takes its
// time over each cycle, as a synthesizer does, always loses it). So the outputs stay open
// until the server has run a few more cycles, counted by a client of our own; they are
// sequential, so by then the cycle that carried the messages is over. ALSA's output
// returns only once a message went out.
void awaitMidiDelivery(RtMidi::Api api) {
    if (api != RtMidi::UNIX_JACK) {
        return;
    }
    jack_client_t* client = jack_client_open("otaflash", JackNoStartServer, nullptr);
    if (client == nullptr) {
        return;
    }
    CycleCounter counter;
    sem_init(&counter.done, 0, 0);
    jack_set_process_callback(client, countCycle, &counter);
    if (jack_activate(client) == 0) {
        // Bounded: a stalled server keeps nothing waiting for ever.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 2;
        while (sem_clockwait(&counter.done, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
        }
    }
    jack_client_close(client);  // no cycle reaches the counter after this
    sem_destroy(&counter.done);
}
