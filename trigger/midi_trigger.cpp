#include "trigger/midi_trigger.hpp"

// Placeholder until the RtMidi loop lands: sends nothing.
void otaEnable() {}
