#include <windows.h>
// after windows.h, which it needs
#include <mmsystem.h>

#include "trigger/midi_api.hpp"
#include "trigger/midi_trigger.hpp"

// Windows has one MIDI interface (Windows Multimedia), RtMidi's default; it takes an
// empty port name.

RtMidi::Api chooseMidiApi(std::string&) {
    return RtMidi::WINDOWS_MM;
}

void forgetMidiApiChoice() {}

// With no output device RtMidi's constructor would write its warning to standard error,
// before any error callback could be installed: there is nothing to list anyway.
std::unique_ptr<MidiOutput> makeMidiOutput(RtMidi::Api api) {
    if (midiOutGetNumDevs() == 0) return nullptr;
    try {
        return std::make_unique<MidiOutput>(api);
    } catch (const RtMidiError&) {
        return nullptr;
    }
}

// Windows Multimedia is always there.
std::string_view midiSystemCheck() {
    return {};
}

std::string midiOutputPortName() {
    return {};
}

// Windows Multimedia returns from a System Exclusive send only once the message went out.
void awaitMidiDelivery(RtMidi::Api) {}

// Ctrl-C stops the run thread where it is (console_events_win.cpp): nothing to hold.
bool runMidiCalls(std::function<void()> calls, std::chrono::milliseconds) {
    calls();
    return true;
}
