#include "trigger/midi_trigger.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "common/console.hpp"
#include "trigger/midi_api.hpp"

namespace {

// The outputs opened during one trigger, in opening order. They stay open until the
// last port has been written, and the destructor closes and releases them in that
// order whatever happened in between. Errors of closing are of no interest.
struct MidiDriver {
    std::vector<std::unique_ptr<MidiOutput>> ports;

    MidiDriver() = default;
    MidiDriver(const MidiDriver&) = delete;
    MidiDriver& operator=(const MidiDriver&) = delete;

    ~MidiDriver() {
        for (std::unique_ptr<MidiOutput>& port : ports) {
            port->rtmidi.closePort();
            port.reset();
        }
    }
};

// The names of the outputs on `api`. The listing object is closed and released before
// any output is opened; the names only go with the list.
std::vector<std::string> listMidiOutputs(RtMidi::Api api) {
    std::vector<std::string> names;
    const std::unique_ptr<MidiOutput> lister = makeMidiOutput(api);
    if (!lister) return names;
    const unsigned int count = lister->rtmidi.getPortCount();
    for (unsigned int number = 0; number < count; ++number)
        names.push_back(lister->rtmidi.getPortName(number));
    return names;
}

// A fresh output object on `api`, opened on port `number`; empty when that failed.
std::unique_ptr<MidiOutput> openMidiOutput(RtMidi::Api api, unsigned int number) {
    std::unique_ptr<MidiOutput> port = makeMidiOutput(api);
    if (!port) return nullptr;
    port->rtmidi.openPort(number, midiOutputPortName());
    return port->rtmidi.isPortOpen() ? std::move(port) : nullptr;
}

// What one trigger achieved, and the outputs that failed, by name.
struct TriggerCall {
    MidiTriggerRecord record;
    std::vector<std::string> failedOutputs;
};

void triggerAll(TriggerCall& call) {
    const std::vector<unsigned char> msg(updateModeMessage.begin(), updateModeMessage.end());
    MidiDriver drv;
    const RtMidi::Api api = chooseMidiApi(call.record.systemWords);
    if (api == RtMidi::UNSPECIFIED) {
        call.record.outcome = MidiTriggerOutcome::failed;
        return;
    }
    const std::vector<std::string> names = listMidiOutputs(api);
    bool reached = false;
    for (unsigned int number = 0; number < names.size(); ++number) {
        std::unique_ptr<MidiOutput> port = openMidiOutput(api, number);
        if (!port) {
            call.failedOutputs.push_back(names[number]);
            continue;
        }
        drv.ports.push_back(std::move(port));
        MidiOutput& output = *drv.ports.back();
        output.error.clear();
        output.rtmidi.sendMessage(&msg);
        if (output.error.empty())
            reached = true;
        else
            call.failedOutputs.push_back(names[number]);
    }
    call.record.outcome = reached ? MidiTriggerOutcome::reached : MidiTriggerOutcome::noneReached;
    call.record.outputs = static_cast<unsigned int>(names.size());
    // drv closes the outputs on return: not before the messages have arrived.
    if (!drv.ports.empty()) awaitMidiDelivery(api);
}

// Once a run for each output, in the tool's words: RtMidi's are about its internals.
void nameFailedOutputs(const std::vector<std::string>& failed) {
    for (const std::string& name : failed) {
        if (std::find(midiTrigger.outputsNamed.begin(), midiTrigger.outputsNamed.end(), name) !=
            midiTrigger.outputsNamed.end())
            continue;
        midiTrigger.outputsNamed.push_back(name);
        printErrorLine("The MIDI output \"" + name +
                       "\" could not take the update-mode message (another program may hold it).");
    }
}

// A message that reached an output once in this run stays the run's outcome.
void recordTrigger(MidiTriggerRecord call) {
    if (midiTrigger.outcome == MidiTriggerOutcome::reached) return;
    call.outputsNamed = std::move(midiTrigger.outputsNamed);
    midiTrigger = std::move(call);
}

}  // namespace

MidiTriggerRecord midiTrigger;

void otaEnable() {
    // The calls run apart; what they achieved is kept here once they are over.
    const auto call = std::make_shared<TriggerCall>();
    if (!runMidiCalls([call] { triggerAll(*call); }, midiTriggerBound)) {
        recordTrigger({MidiTriggerOutcome::failed, "the MIDI system did not answer", 0, {}});
        return;
    }
    nameFailedOutputs(call->failedOutputs);
    recordTrigger(std::move(call->record));
}
