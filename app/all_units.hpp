#pragma once

#include <chrono>

// A run on every unit that answers (-all): the update-mode message reaches every unit,
// and each unit's port is probed as soon as it appears, by a thread of its own, and the
// unit that answers is updated there at once, side by side with the others.

// What a run mode does on every unit.
struct AllUnitsPlan {
    bool triggerTwice = false;  // a second message 1 s after the first
    // How long after the first message a plain run waits for a port at most; the watch
    // for new ports lasts that long. Zero: the ports listed are probed at once.
    std::chrono::milliseconds waitBound{0};
    // On the unit's port, after its "Device res correct": the run mode's work. False when
    // an update stopped. Runs on the unit's thread, its lines held for the unit's block.
    bool (*work)() = nullptr;
    bool updates = false;  // u, cu: the summary counts updates, and watches for returns
};

// The message, the watch for ports and the units' threads; returns once every unit is
// done, having written each unit's block, then the lines of the ports that were no unit.
// Gives the number of units.
size_t runOnAllUnits(const AllUnitsPlan& plan);

// After "End": the summary on standard error, once the units' returns are watched.
void summarizeUnitsAfterEnd();

// Forgets the units, for the next run.
void forgetUnits();
