#pragma once

#include "app/options.hpp"

// The whole life of the console tool: banner, options, then the run, then idle until
// the user closes it. Returns only when the process should end with that status (no app
// image: 0).
int runTool(int argc, char** argv);

// The run after the banner and the options: ./app.bin, the run mode, "End". False when
// there is no app image: the run then ends after "No app firmware, exit", without "End".
// The web page calls it for every click of a run button.
bool runSession(const Options& options);
