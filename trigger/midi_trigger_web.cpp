#include "trigger/midi_trigger.hpp"
#include "web/glue.hpp"

// Web MIDI: the message goes to every output the browser lists. Refused access is said on
// the page and the run goes on, as the console tool's does without a MIDI system.
void otaEnable() {
    webMidiSendToAll(updateModeMessage.data(), updateModeMessage.size());
}
