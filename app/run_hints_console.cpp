/*
 * Tells the person at the console, on standard error, why a run ended without doing its work. The
 * advice follows the outcome left in the shared midiTrigger, so the update-mode message must have
 * been tried, or deliberately left out, before explainNoDevice is called. An unknown run mode
 * needs no such state and gets the list of valid ones.
 */
#include <string>

#include "app/options.hpp"
#include "app/run_hints.hpp"
#include "common/console.hpp"
#include "trigger/midi_trigger.hpp"

namespace {

void explainMidi() {
    // Only the outcomes where the message reached no output are explained here. A reached message
    // points to the instrument instead, and explainNoDevice covers that after its own line.
    switch (midiTrigger.outcome) {
        case MidiTriggerOutcome::failed:
            // One line: what failed, in the tool's words, and what to do.
            printErrorLine("No MIDI system could be reached (" +
                           (midiTrigger.systemWords.empty() ? std::string("MIDI could not start")
                                                            : midiTrigger.systemWords) +
                           "), so the update-mode message went nowhere. Close other music "
                           "software, which may hold the MIDI system, and run otaflash again." +
                           std::string(midiSystemCheck()));
            break;
        case MidiTriggerOutcome::noneReached:
            // Two causes share this outcome: nothing was listed to send to, or outputs were listed
            // and each one failed. The count tells them apart, and the advice below fits both.
            printErrorLine(midiTrigger.outputs == 0
                               ? "No MIDI output reached: the computer lists no MIDI output, so "
                                 "the update-mode message went nowhere."
                               : "No MIDI output reached: the update-mode message went to "
                                 "none of the computer's MIDI outputs (" +
                                     std::to_string(midiTrigger.outputs) +
                                     " listed; each failed to open or to take it).");
            printErrorLine(
                "Connect the instrument by USB, close programs that hold its MIDI port "
                "(music software, a DAW), and run otaflash again.");
            break;
        case MidiTriggerOutcome::notTried:
        case MidiTriggerOutcome::reached:
            break;
    }
}

}  // namespace

void explainNoDevice() {
    explainMidi();
    printErrorLine("No device answered on any serial port: nothing was sent.");
    // These guesses make sense only once the message went out; otherwise explainMidi has already
    // named a likelier cause, or no message was tried.
    if (midiTrigger.outcome == MidiTriggerOutcome::reached)
        printErrorLine(
            "Most likely the instrument is not connected by USB, or did not switch to its "
            "update mode (switch it off and on, then run otaflash again), or its serial port "
            "is held by another program or closed to this user (see the lines above).");
}

// quoteText makes stray spaces and control characters visible. Names match exactly, so U is
// refused and shown as "U". The list is written out by hand and has to agree with the runModes
// table in run_modes.cpp.
void explainUnknownRunMode(std::string_view fn) {
    printErrorLine("-fn " + quoteText(fn) + " names no run mode: nothing was done.");
    printErrorLine("The run modes:");
    printErrorLine("  -fn u   update the firmware from ./app.bin (the default)");
    printErrorLine("  -fn cu  update the support image, then the firmware from ./app.bin");
    printErrorLine("  -fn bl  switch the device to its update mode and say whether it answers");
    printErrorLine("  -fn t   send the update-mode message and look for the device, nothing more");
}
