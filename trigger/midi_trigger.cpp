#include "trigger/midi_trigger.hpp"

#include <memory>
#include <vector>

#include "trigger/midi_api.hpp"

namespace {

// The outputs opened during one trigger, in opening order. They stay open until the
// last port has been written, and the destructor closes and releases them in that
// order whatever happened in between. Errors of closing are of no interest.
struct MidiDriver {
    std::vector<std::unique_ptr<RtMidiOut>> ports;

    MidiDriver() = default;
    MidiDriver(const MidiDriver&) = delete;
    MidiDriver& operator=(const MidiDriver&) = delete;

    ~MidiDriver() {
        for (std::unique_ptr<RtMidiOut>& port : ports) {
            try {
                port->closePort();
            } catch (const RtMidiError&) {
            }
            port.reset();
        }
    }
};

// The interface to use and the names of its outputs. The listing object is closed and
// released before any output is opened; the names only go with the list.
struct MidiPortList {
    RtMidi::Api api = RtMidi::UNSPECIFIED;
    std::vector<std::string> names;
};

bool listMidiOutputs(MidiPortList& list, std::string& failure) {
    MidiOutputs outputs = openMidiOutputs();
    if (!outputs.lister) {
        failure = outputs.failure;
        return false;
    }
    list.api = outputs.lister->getCurrentApi();
    for (unsigned int number = 0; number < outputs.count; ++number) {
        std::string name;
        try {
            name = outputs.lister->getPortName(number);
        } catch (const RtMidiError&) {
        }
        list.names.push_back(std::move(name));
    }
    try {
        outputs.lister->closePort();
    } catch (const RtMidiError&) {
    }
    return true;
}

// A fresh output object on `api`, opened on port `number`; empty when that failed
// (RtMidi has then written why on standard error).
std::unique_ptr<RtMidiOut> openMidiOutput(RtMidi::Api api, unsigned int number) {
    try {
        auto port = std::make_unique<RtMidiOut>(api);
        port->openPort(number, midiOutputPortName());
        if (port->isPortOpen()) {
            return port;
        }
    } catch (const RtMidiError&) {
    }
    return nullptr;
}

// A message that reached an output once in this run stays the run's outcome.
void recordTrigger(const MidiTriggerRecord& call) {
    if (midiTrigger.outcome != MidiTriggerOutcome::reached) midiTrigger = call;
}

}  // namespace

MidiTriggerRecord midiTrigger;

void otaEnable() {
    // No error callback is installed: RtMidi writes its own warnings and errors to
    // standard error, and its exceptions are caught and dropped below.
    const std::vector<unsigned char> msg(updateModeMessage.begin(), updateModeMessage.end());
    MidiDriver drv;

    MidiPortList list;
    std::string failure;
    if (!listMidiOutputs(list, failure)) {
        recordTrigger({MidiTriggerOutcome::failed, failure, 0});
        return;
    }
    bool reached = false;
    for (unsigned int number = 0; number < list.names.size(); ++number) {
        std::unique_ptr<RtMidiOut> port = openMidiOutput(list.api, number);
        if (!port) {
            continue;
        }
        drv.ports.push_back(std::move(port));
        try {
            drv.ports.back()->sendMessage(&msg);
            reached = true;
        } catch (const RtMidiError&) {
        }
    }
    recordTrigger({reached ? MidiTriggerOutcome::reached : MidiTriggerOutcome::noneReached,
                   {},
                   static_cast<unsigned int>(list.names.size())});
    // drv closes the outputs on return: not before the messages have arrived.
    if (!drv.ports.empty()) {
        awaitMidiDelivery(list.api);
    }
}
