#pragma once

#include "app/options.hpp"

// The console tool up to "End": banner, options, then the run. False when there is no
// app image: the process then ends with status 0. After "End" the entry point stays
// idle (idleForEver) until the user closes the tool.
bool runTool(int argc, char** argv);

// Sleeps a second at a time, for ever: the tool never ends by itself after "End".
[[noreturn]] void idleForEver();

// The run after the banner and the options: ./app.bin, the run mode, "End". False when
// there is no app image: the run then ends after "No app firmware, exit", without "End".
// The web page calls it for every click of a run button.
bool runSession(const Options& options);
