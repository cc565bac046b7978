/*
 * Collects what happens to the units of a run in shared atomics, since units may report from their
 * own threads, and reduces it to one exit status.
 */
#include "app/run_outcome.hpp"

#include <atomic>

namespace {

std::atomic<int> unitsAnswered{0};
std::atomic<int> unitsStopped{0};
std::atomic<int> unitsNotBack{0};
std::atomic<bool> nothingToSend{false};
std::atomic<bool> noRunMode{false};

}  // namespace

void noteUnitAnswered() {
    ++unitsAnswered;
}

void noteUnitStopped() {
    ++unitsStopped;
}

void noteUnitNotBack() {
    ++unitsNotBack;
}

void noteNothingToSend() {
    nothingToSend = true;
}

void noteNoRunMode() {
    noRunMode = true;
}

void forgetRunOutcome() {
    unitsAnswered = 0;
    unitsStopped = 0;
    unitsNotBack = 0;
    nothingToSend = false;
    noRunMode = false;
}

// The first match decides: with two units answered, one stopped and one not back, the status is
// exitUpdateStopped.
int runExitStatus() {
    if (noRunMode) return exitBadCommandLine;
    if (nothingToSend) return exitNoImage;
    if (unitsAnswered == 0) return exitNoDevice;
    if (unitsStopped > 0) return exitUpdateStopped;
    if (unitsNotBack > 0) return exitNotBack;
    return exitAllDone;
}
