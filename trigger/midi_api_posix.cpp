#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/console.hpp"
#include "common/ending_signals_posix.hpp"
#include "trigger/midi_api.hpp"
#include "trigger/midi_trigger.hpp"

namespace {

// The ALSA library writes its own low-level diagnostics to standard error (on a machine
// without a sequencer device: which file it failed to open, at which source line), and
// the JACK library its own when no server runs ("Cannot connect to server socket", and
// more, for each try). Neither is for the person at the console: the tool says what
// matters in its own words.
void dropAlsaDiagnostic(const char*, int, const char*, int, const char*, ...) {}
void dropJackDiagnostic(const char*) {}

void quietMidiLibraries() {
    snd_lib_error_set_handler(dropAlsaDiagnostic);
    jack_set_error_function(dropJackDiagnostic);
    jack_set_info_function(dropJackDiagnostic);
}

// RtMidi's own open of the sequencer, tried first: RtMidi would write its failure to
// standard error from its constructor, before any error callback could be installed.
bool alsaSequencerOpens() {
    snd_seq_t* sequencer = nullptr;
    if (snd_seq_open(&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
        return false;
    snd_seq_close(sequencer);
    return true;
}

// RtMidi's JACK output starts without a server too (it only warns), and then sees no
// output: that is no MIDI system at all.
bool jackServerRuns() {
    jack_client_t* client = jack_client_open("otaflash", JackNoStartServer, nullptr);
    if (client == nullptr) return false;
    jack_client_close(client);
    return true;
}

bool apiStarts(RtMidi::Api api) {
    switch (api) {
        case RtMidi::LINUX_ALSA:
            return alsaSequencerOpens();
        case RtMidi::UNIX_JACK:
            return jackServerRuns();
        default:
            return false;
    }
}

unsigned int outputCount(RtMidi::Api api) {
    const std::unique_ptr<MidiOutput> lister = makeMidiOutput(api);
    return lister ? lister->rtmidi.getPortCount() : 0;
}

std::string_view absenceWords(RtMidi::Api api) {
    return api == RtMidi::LINUX_ALSA ? "no ALSA sequencer at /dev/snd/seq"
                                     : "no JACK server running";
}

std::mutex choiceMutex;
std::optional<RtMidi::Api> chosenApi;  // once one started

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

}  // namespace

RtMidi::Api chooseMidiApi(std::string& failure) {
    std::lock_guard lock(choiceMutex);
    if (chosenApi) return *chosenApi;
    quietMidiLibraries();
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    std::optional<RtMidi::Api> firstStarted;
    std::vector<RtMidi::Api> absent;
    for (const RtMidi::Api api : apis) {
        if (!apiStarts(api)) {
            absent.push_back(api);
            continue;
        }
        if (outputCount(api) > 0) {
            chosenApi = api;
            break;
        }
        if (!firstStarted) firstStarted = api;
    }
    if (!chosenApi) chosenApi = firstStarted;
    if (!chosenApi) {
        failure.clear();
        for (const RtMidi::Api api : absent)
            failure += (failure.empty() ? "" : ", ") + std::string(absenceWords(api));
        return RtMidi::UNSPECIFIED;
    }
    // Said once: a machine without a sequencer device (servers, containers, some
    // PipeWire set-ups) is no fault when JACK serves.
    if (*chosenApi == RtMidi::UNIX_JACK &&
        std::find(absent.begin(), absent.end(), RtMidi::LINUX_ALSA) != absent.end())
        printErrorLine("No ALSA MIDI sequencer here: using JACK.");
    return *chosenApi;
}

void forgetMidiApiChoice() {
    std::lock_guard lock(choiceMutex);
    chosenApi.reset();
}

std::unique_ptr<MidiOutput> makeMidiOutput(RtMidi::Api api) {
    try {
        return std::make_unique<MidiOutput>(api);
    } catch (const RtMidiError&) {
        return nullptr;  // not expected: the interface was seen to start
    }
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

// A JACK client's open and close update JACK's metadata database, which every JACK
// program of the user shares: a tool ended in the middle would leave it locked, and
// every JACK program after it would hang. So the calls run where no ending signal cuts
// them, and a stalled server holds the tool up only for the bound.
bool runMidiCalls(std::function<void()> calls, std::chrono::milliseconds bound) {
    return runWithBound(std::move(calls), bound);
}
