#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// The app image: the bytes of ./app.bin, read once at start and kept for the run.
extern std::vector<uint8_t> fwFile;

// The -m value; no run mode reads it.
extern int64_t mode;

// Runs the run mode named exactly `fn`: u (update the app), cu (support image, then
// app), bl (switch to update mode and report), t (trigger and probe). Any other name
// does nothing. With `all`, on every unit that answers, side by side.
void runMode(std::string_view fn, bool all = false);

// The page's next unit: updates the app on a unit that switched to its update mode with
// an earlier run's message and waits there. Sends no message, so that the units updated
// already stay instruments; the ports the page lists for it are the ones it may be on.
void runNextUnit();
