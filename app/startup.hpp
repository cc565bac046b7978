#pragma once

#include <optional>

#include "app/options.hpp"

// The console tool up to "End": banner, options, then the run. Gives the status the
// process ends with, or none when it stays idle after "End" (idleForEver) until the
// user closes it: without -exit, a run that got to "End" stays, and one without an
// app image ends with status 0.
std::optional<int> runTool(int argc, char** argv);

// Whether runTool ended for want of ./app.bin without -exit: a person, not a script,
// reads that end (a console window of the tool's own then waits for a key).
bool stoppedForWantOfAppImage();

// Sleeps a second at a time, for ever: the tool never ends by itself after "End".
[[noreturn]] void idleForEver();

// The run after the banner and the options: ./app.bin, the run mode, "End". False when
// there is no app image: the run then ends after "No app firmware, exit", without "End".
// The web page calls it for every click of a run button.
bool runSession(const Options& options);
