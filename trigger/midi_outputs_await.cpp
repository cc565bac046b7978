#include "common/clock.hpp"
#include "trigger/midi_outputs.hpp"

// The console tool asks no MIDI system to tell of outputs coming and going: the list is
// read again. The page has its own (midi_outputs_web.cpp).
void awaitMidiOutputChange(std::chrono::milliseconds timeout) {
    sleepFor(timeout);
}
