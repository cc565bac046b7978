#pragma once

// What a run achieved, unit by unit, for the exit status that -exit asks for. The
// report and the idle after "End" do not depend on it.

// The statuses of a run that got as far as its run mode; 1 (the port list cannot be
// read) and 2 (a bad command line) end the process earlier.
inline constexpr int exitAllDone = 0;
inline constexpr int exitBadCommandLine = 2;  // also -fn naming no run mode: nothing was done
inline constexpr int exitNoImage = 3;         // ./app.bin (or the support image) is missing
inline constexpr int exitNoDevice = 4;        // no device answered on any serial port
inline constexpr int exitUpdateStopped = 5;   // an update stopped on at least one unit
inline constexpr int exitNotBack = 6;         // updated, but a unit did not come back

// Each may be called from any thread; a run starts from none of them.
void noteUnitAnswered();
void noteUnitStopped();
void noteUnitNotBack();
void noteNothingToSend();  // the run mode had no image to send
void noteNoRunMode();      // -fn named no run mode
void forgetRunOutcome();

// The status of the run so far: the worst of what was noted.
int runExitStatus();
