#pragma once

// The whole life of the tool: banner, options, ./app.bin, the run mode, "End", then
// idle until the user closes it. Returns only when the process should end with that
// status (no app image: 0).
int runTool(int argc, char** argv);
