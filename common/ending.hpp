#pragma once

// How the tool ends from outside. A closed terminal (a hang-up) must not stop an update
// half-way, no more than a closed pipe or descriptor: from the first image sent to "End"
// it waits. Before (the MIDI message, the wait, the probe) and after, it ends the tool at
// once, as Ctrl-C does. Nothing to do where the system has no hang-up signal.

// Called as an image is about to be sent: a hang-up waits for "End" from now on.
void holdHangUpUntilEnd();

// Called once "End" is out: a hang-up, one that already came or the next, ends the tool
// from now on.
void endOnHangUpFromNow();

// The line a person reads on standard error when the tool is ended from outside now;
// null for none. Set from the first image sent to "End": the device then waits in its
// update mode for a whole image. Read by the signal and console-event handlers.
void setEndingNote(const char* line);
const char* endingNote();

// Writes the ending note, if any, on its own line after a status line that the end cuts
// short. For the handlers: async-signal-safe on POSIX.
void writeEndingNote();
